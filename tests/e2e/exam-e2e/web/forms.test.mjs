// The exam web application's forms: what it sends for a typed answer and
// how it reads the countdown's messages and the converted exam.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  answerBlocks,
  clockTime,
  lockdownArgs,
  saveRequest,
  studentResponse,
  textualQuestion,
  timerUpdate,
} from '../../../../web/exam-web/assets/forms.js';

test('typed text is escaped into one paragraph per line and its words are counted', () => {
  const cases = [
    ['', '', 0],
    ['Force equals mass times acceleration.', '<p>Force equals mass times acceleration.</p>', 5],
    ['<script>alert(1)</script> & "more"', '<p>&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;more&quot;</p>', 3],
    ['first line\n\n  \nsecond line', '<p>first line</p><p>second line</p>', 4],
  ];
  for (const [raw, body, words] of cases) {
    const [block] = answerBlocks(raw);
    assert.equal(block.body, body, raw);
    assert.equal(block.wordCount, words, raw);
    assert.equal(block.type, 'ANSWER_BLOCK_TYPE_HTML');
  }
});

test('the save request keeps 64-bit ids exactly, as decimal texts', () => {
  const exam = { examDetails: { examId: '9007199254740993', orgId: '5' } };
  const request = saveRequest(exam, '9007199254740995', { id: '-7', version: 3 }, 'a b', '2026-12-16T08:00:00.000Z');
  assert.equal(request.examId, '9007199254740993');
  assert.equal(request.studentId, '9007199254740995');
  assert.deepEqual(request.answer, {
    questionId: '-7',
    answerBlocks: [{ blockId: 0, type: 'ANSWER_BLOCK_TYPE_HTML', body: '<p>a b</p>', wordCount: 2 }],
    version: 3,
    updatedAt: '2026-12-16T08:00:00.000Z',
  });
});

test('countdown messages are read as JSON text or as values; anything else is ignored', () => {
  const cases = [
    ['{"TimeRemaining":{"remainingSecs":5400}}', { remaining: 5400 }],
    [{ TimeRemaining: { remainingSecs: 0 } }, { remaining: 0 }],
    ['"TimeIsUp"', { up: true }],
    ['TimeIsUp', { up: true }],
    ['{"TimeRemaining":{"remainingSecs":1.5}}', null],
    ['{"TimeRemaining":{}}', null],
    ['not json', null],
    [null, null],
  ];
  for (const [message, expected] of cases) assert.deepEqual(timerUpdate(message), expected, JSON.stringify(message));
});

test('the written question is the first textual one in the exam order, with its saved version', () => {
  const exam = {
    questions: {
      order: [{ questionId: '2', questionType: 2 }, { questionId: '1', questionType: 1 }, { questionId: '3', questionType: 1 }],
      textual: { 1: { questionBase: { title: 'Essay' } }, 3: { questionBase: { title: 'Later' } } },
      singleChoice: { 2: { questionBase: { title: 'Pick' } } },
    },
    answers: { textual: { 1: { version: 3 } } },
  };
  assert.deepEqual(textualQuestion(exam), { id: '1', base: { title: 'Essay' }, version: 3 });
  assert.equal(textualQuestion({ questions: { order: [{ questionId: '2', questionType: 2 }] } }), null);
});

test('the lockdown and the hand-in send ids as exact JSON integers, or refuse one that would change', () => {
  const exam = { examDetails: { examId: '9007199254740991', orgId: '-9007199254740991', remoteProctoring: true } };
  const args = lockdownArgs(exam, '42', false);
  assert.equal(JSON.stringify(args),
               '{"orgId":-9007199254740991,"studentId":42,"examId":9007199254740991,"lockdown":true,"clipboard":false,"isProctored":true}');
  assert.equal(studentResponse(exam, '42', null, '', '').examRecord.examId, 9007199254740991);

  const refused = (name, id) => ({ message: new RegExp(`^the ${name} ${id} cannot be sent exactly`) });
  for (const [examId, orgId, studentId, name, id] of [
    ['9007199254740993', '5', '42', 'exam id', '9007199254740993'],
    ['7', '-9007199254740992', '42', 'organisation id', '-9007199254740992'],
    ['7', '5', '1e3', 'student id', '1e3'],
    ['7', '5', '', 'student id', ''],
  ]) {
    const big = { examDetails: { examId, orgId } };
    assert.throws(() => lockdownArgs(big, studentId, true), refused(name, id), `${examId} ${orgId} ${studentId}`);
  }
  assert.throws(() => studentResponse({ examDetails: { examId: '9007199254740993' } }, '42', null, '', ''),
                refused('exam id', '9007199254740993'));
});

test('the hand-in time is the hour and minute', () => {
  assert.equal(clockTime(new Date(2026, 11, 17, 8, 5, 59)), '08:05');
  assert.equal(clockTime(new Date(2026, 11, 17, 23, 40, 0)), '23:40');
});
