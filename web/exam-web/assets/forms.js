// The forms the exam web application sends and reads: the written answer
// as a save request and as part of the student response handed in, the
// countdown's messages, and what it takes from the converted exam.

export function escapeHtml(s) {
  return s.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

const questionKinds = { 1: 'textual', 2: 'singleChoice', 3: 'multipleChoice', 4: 'wordGap' };

// The base of one entry of `questions.order`, or null.
export function questionBase(exam, q) {
  const group = exam.questions && exam.questions[questionKinds[q.questionType]];
  return group && group[q.questionId] ? group[q.questionId].questionBase : null;
}

// The first written question: { id, base, version }, or null.
export function textualQuestion(exam) {
  const order = (exam.questions && exam.questions.order) || [];
  for (const q of order) {
    const textual = exam.questions.textual && exam.questions.textual[q.questionId];
    if (textual) {
      const saved = exam.answers && exam.answers.textual && exam.answers.textual[q.questionId];
      return { id: q.questionId, base: textual.questionBase, version: (saved && saved.version) || 1 };
    }
  }
  return null;
}

// The exam's ids as the converted document writes them (decimal texts).
export function examIds(exam) {
  const d = exam.examDetails || {};
  return { orgId: String(d.orgId || '0'), examId: String(d.examId || '0') };
}

// A 64-bit id given as a decimal text, as the JSON number a command reads.
// A number beyond 2^53 - 1 would reach the program changed, so it is
// refused instead.
export function exactId(name, decimal) {
  const value = Number(decimal);
  if (!/^-?[0-9]+$/.test(String(decimal)) || !Number.isSafeInteger(value))
    throw new Error(`the ${name} ${decimal} cannot be sent exactly (a whole number from -9007199254740991 to 9007199254740991 is needed)`);
  return value;
}

// The arguments of the lockdown plugin's `run_all`.
export function lockdownArgs(exam, studentId, clipboard) {
  const { orgId, examId } = examIds(exam);
  return {
    orgId: exactId('organisation id', orgId),
    studentId: exactId('student id', studentId),
    examId: exactId('exam id', examId),
    lockdown: true,
    clipboard,
    isProctored: !!(exam.examDetails && exam.examDetails.remoteProctoring),
  };
}

// A time of day as HH:MM.
export function clockTime(date) {
  return `${String(date.getHours()).padStart(2, '0')}:${String(date.getMinutes()).padStart(2, '0')}`;
}

// The exam's length in whole seconds ("5400s"); 0 when it has none.
export function examSeconds(exam) {
  const duration = exam && exam.examDetails && exam.examDetails.duration;
  const seconds = parseInt(String(duration || '0'), 10);
  return Number.isFinite(seconds) && seconds > 0 ? seconds : 0;
}

export function formatSeconds(total) {
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return `${h}:${String(m).padStart(2, '0')}:${String(s).padStart(2, '0')}`;
}

// One countdown message: { remaining: seconds }, { up: true }, or null for
// anything else. It comes as JSON text or as the value itself.
export function timerUpdate(message) {
  let update = message;
  if (typeof update === 'string') {
    try {
      update = JSON.parse(update);
    } catch (_) {
      // a bare variant name stays as it is
    }
  }
  if (update === 'TimeIsUp') return { up: true };
  if (update && update.TimeRemaining && Number.isInteger(update.TimeRemaining.remainingSecs))
    return { remaining: update.TimeRemaining.remainingSecs };
  return null;
}

// The typed text as one HTML block: a paragraph per line, every character
// of the text escaped, so that what a student types is never markup.
export function answerBlocks(raw) {
  const paragraphs = raw.split(/\n+/).filter((p) => p.trim() !== '');
  const body = paragraphs.map((p) => `<p>${escapeHtml(p)}</p>`).join('');
  const words = raw.split(/\s+/).filter((w) => w !== '').length;
  return [{ blockId: 0, type: 'ANSWER_BLOCK_TYPE_HTML', body, wordCount: words }];
}

export function textualAnswer(textual, raw, updatedAt) {
  return { questionId: String(textual.id), answerBlocks: answerBlocks(raw), version: textual.version, updatedAt };
}

// The `textualAnswer` of `save_textual_answer_stream`, in protobuf-JSON
// form (64-bit ids as decimal texts, so no digit is lost).
export function saveRequest(exam, studentId, textual, raw, updatedAt) {
  return {
    examId: examIds(exam).examId,
    studentId: String(studentId),
    answer: textualAnswer(textual, raw, updatedAt),
  };
}

// The student response that the io plugin's `write` turns into the answer
// file on the stick.
export function studentResponse(exam, studentId, textual, raw, updatedAt) {
  const answers = {};
  if (textual) answers[textual.id] = textualAnswer(textual, raw, updatedAt);
  return {
    email: '',
    examRecord: {
      examId: exactId('exam id', examIds(exam).examId),
      studentId: exactId('student id', studentId),
      textToSpeechAccessed: false,
      spellcheckAccessed: false,
      mp3Accessed: false,
      extendedTimeAccessed: false,
      immersiveReaderAccessed: false,
    },
    textual: answers,
    singleChoice: {},
    multipleChoice: {},
    wordGap: {},
    logs: '',
    currentQuestion: 0,
  };
}

export function answerFileName(exam, studentId) {
  return `exam-${examIds(exam).examId}-student-${studentId}.hvr`;
}

// A lockdown event's payload as one short line.
export function describeReport(payload) {
  if (payload === null || payload === undefined) return '';
  if (typeof payload === 'string') return payload;
  const shown = JSON.stringify(payload);
  return shown.length > 300 ? `${shown.slice(0, 300)}…` : shown;
}
