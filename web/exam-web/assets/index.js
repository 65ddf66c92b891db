// The exam web application: the exam from the inserted stick, the student's
// sign-in, the lockdown with its events, one written answer saved to the
// exam server, the countdown, battery and network, and the hand-in of the
// answers to the stick. Every step is logged through `send_info`, so the
// program's log shows what the student did and what failed.
import {
  answerFileName,
  clockTime,
  describeReport,
  examSeconds,
  formatSeconds,
  lockdownArgs,
  questionBase,
  saveRequest,
  studentResponse,
  textualQuestion,
  timerUpdate,
} from './forms.js';

const ipc = window.__HV_IPC__;
const $ = (id) => document.getElementById(id);

const state = {
  disks: {}, // disk id -> mount path
  exam: null, // the converted exam document
  examFile: '',
  textual: null, // { id, version } of the written question
  studentId: null,
  lockdown: 'none', // none, starting, running, stopping
  lockdownRan: false,
  clipboard: true,
  timerStarted: false,
  busy: new Set(),
};

// ---- small helpers ----

const log = (msg) => (ipc ? ipc.invoke('send_info', { msg: `exam web: ${msg}` }).catch(() => {}) : Promise.resolve());

function text(error) {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return JSON.stringify(error);
}

function setStatus(message) {
  $('status').textContent = message;
}

function showFailure(what, error) {
  const message = `${what} failed: ${text(error)}`;
  const box = $('failure');
  box.textContent = message;
  box.hidden = false;
  log(`failed: ${message}`);
}

function clearFailure() {
  $('failure').hidden = true;
  $('failure').textContent = '';
}

// The plain text of an HTML fragment from the exam file. The fragment is
// parsed in an inert document and never inserted, so nothing in an exam
// file runs in this page.
function plainText(html) {
  if (!html) return '';
  const doc = new DOMParser().parseFromString(String(html), 'text/html');
  return (doc.body.textContent || '').trim();
}

// Runs one user step once at a time: its button is disabled meanwhile and a
// failure is shown with the step's name.
async function step(name, body) {
  if (state.busy.has(name)) return;
  state.busy.add(name);
  refresh();
  clearFailure();
  try {
    await body();
  } catch (e) {
    showFailure(name, e);
  } finally {
    state.busy.delete(name);
    refresh();
  }
}

// ---- the exam from the stick ----

function renderExam(exam) {
  const details = exam.examDetails || {};
  $('exam-title').textContent = details.title || 'Exam';
  $('exam-about').textContent = details.description || plainText(details.descriptionHtml);
  const list = $('questions');
  list.replaceChildren();
  for (const q of (exam.questions && exam.questions.order) || []) {
    const base = questionBase(exam, q);
    if (!base) continue;
    const item = document.createElement('li');
    const title = document.createElement('strong');
    title.textContent = base.title;
    item.append(title);
    const body = plainText(base.bodyHtml);
    if (body) item.append(` — ${body}`);
    list.append(item);
  }
  const textual = textualQuestion(exam);
  $('answer-question').textContent = textual
    ? `Your answer to “${textual.base.title}”`
    : 'This exam has no written question.';
}

async function loadExam() {
  const ids = Object.keys(state.disks);
  if (ids.length === 0) return;
  const files = await ipc.invoke('plugin:io|read_to_hve', { ids, fileType: 'hve' });
  if (!files || files.length === 0) {
    setStatus('There is no exam file on the stick.');
    return;
  }
  const [name, document] = files[0];
  const exam = JSON.parse(document);
  state.exam = exam;
  state.examFile = name;
  state.textual = textualQuestion(exam);
  state.clipboard = !!(exam.examDetails && exam.examDetails.allowExternalPaste);
  renderExam(exam);
  requestAnimationFrame(() => requestAnimationFrame(() => log('exam painted')));
  setStatus(files.length > 1 ? `Exam loaded from ${name} (${files.length} exam files on the stick).` : `Exam loaded from ${name}.`);
  log(`exam shown: ${exam.examDetails.title}`);
}

function onDisks(payload) {
  state.disks = payload || {};
  const count = Object.keys(state.disks).length;
  if (count === 0) {
    setStatus(state.exam ? 'The stick was taken out. Insert it again to hand in.' : 'Insert the stick with your exam.');
    refresh();
    return;
  }
  if (!state.exam) step('Reading the exam', loadExam);
  refresh();
}

// ---- sign-in ----

async function signIn() {
  const number = $('student-number').value.trim();
  const code = $('sign-in-code').value;
  if (!/^[0-9]{1,15}$/.test(number)) throw new Error('the student number is digits only');
  if (!code) throw new Error('the sign-in code is empty');
  state.studentId = number;
  $('student-state').textContent = `Signed in as student ${number}.`;
  log(`signed in as student ${number}`);
  // The exam goes on without the server: the answers still go to the stick.
  // No access token yet: the program gets one from the server with the code.
  const refreshUntil = new Date(Date.now() + 24 * 3600 * 1000).toISOString().replace(/\.\d+Z$/, 'Z');
  $('sign-in-code').value = '';
  try {
    await ipc.invoke('set_assignment_service_refresh_token', {
      accessToken: '',
      accessTokenExpiration: '1970-01-01T00:00:00Z',
      refreshToken: code,
      refreshTokenExpiration: refreshUntil,
    });
  } catch (e) {
    $('student-state').textContent = `Signed in as student ${number}; answers go to the stick only.`;
    throw new Error(`the exam server did not take the sign-in code (${text(e)}); answers go to the stick only`);
  }
  $('student-state').textContent = `Signed in as student ${number}; answers are saved on the exam server.`;
  log('the exam server took the sign-in');
}

// ---- lockdown ----

const lockdownTexts = {
  none: 'No lockdown.',
  starting: 'The lockdown is starting…',
  running: 'The machine is locked down for the exam.',
  stopping: 'The lockdown is stopping…',
  aborted: 'The lockdown was aborted and must be stopped.',
};

function setLockdown(next) {
  if (state.lockdown !== next) log(`lockdown ${next}`);
  state.lockdown = next;
  $('lockdown-state').textContent = lockdownTexts[next];
  refresh();
}

async function startLockdown() {
  const args = lockdownArgs(state.exam, state.studentId, state.clipboard);
  setLockdown('starting');
  log('starting the lockdown');
  try {
    await ipc.invoke('plugin:lockdown-lite|run_all', args);
  } catch (e) {
    // Operations handed over before the failure may run: the stop button
    // stays on to undo them.
    setLockdown('aborted');
    throw e;
  }
}

async function stopLockdown() {
  const before = state.lockdown;
  setLockdown('stopping');
  log('stopping the lockdown');
  try {
    await ipc.invoke('plugin:lockdown-lite|stop_all', { lockdown: true, clipboard: state.clipboard });
  } catch (e) {
    setLockdown(before);
    throw e;
  }
}

function addLockdownEvent(name, payload) {
  const item = document.createElement('li');
  const detail = describeReport(payload);
  item.textContent = `${new Date().toLocaleTimeString()} ${name}${detail ? `: ${detail}` : ''}`;
  $('lockdown-events').prepend(item);
}

function onLockdownEvent(name, payload) {
  addLockdownEvent(name, payload);
  log(`event ${name}${payload === null || payload === undefined ? '' : ` ${describeReport(payload)}`}`);
  if (name === 'lockdown_started') {
    state.lockdownRan = true;
    setLockdown('running');
    startTimer();
  } else if (name === 'lockdown_stopped') {
    setLockdown('none');
    stopTimer();
  } else if (name === 'abort') {
    // What was started stays until it is stopped: the student (or the
    // invigilator) stops it with the stop button.
    setLockdown('aborted');
    showFailure('The lockdown', `it was aborted: ${describeReport(payload)}. Stop the lockdown and ask the invigilator.`);
  } else if (name === 'critical_lockdown_error') {
    showFailure('The lockdown', `an operation failed: ${describeReport(payload)}. Ask the invigilator to help.`);
  } else if (name === 'action_required_error') {
    showFailure('The lockdown', `it needs you to act: ${describeReport(payload)}`);
  }
}

// ---- countdown ----

function onTimer(message) {
  const update = timerUpdate(message);
  if (update && update.up) {
    $('timer').textContent = 'time is up';
    setStatus('Time is up: hand in your answers.');
    log('time is up');
  } else if (update) {
    $('timer').textContent = formatSeconds(update.remaining);
  }
}

function startTimer() {
  const seconds = examSeconds(state.exam);
  if (state.timerStarted || seconds === 0) return;
  state.timerStarted = true;
  const channel = new ipc.Channel();
  channel.onmessage = onTimer;
  ipc.invoke('start_countdown_timer', { durationSecs: seconds, onTimerUpdate: channel }).catch((e) => {
    state.timerStarted = false;
    $('timer').textContent = 'not running';
    showFailure('Starting the countdown', e);
  });
}

function stopTimer() {
  if (!state.timerStarted) return;
  state.timerStarted = false;
  ipc.invoke('stop_countdown_timer').catch((e) => showFailure('Stopping the countdown', e));
}

// ---- the answer ----

async function saveAnswer() {
  if (!state.textual) throw new Error('this exam has no written question');
  const request = saveRequest(state.exam, state.studentId, state.textual, $('answer-text').value, new Date().toISOString());
  await ipc.invoke('save_textual_answer_stream', { textualAnswer: request });
  $('answer-state').textContent = `Answer saved on the exam server at ${new Date().toLocaleTimeString()}.`;
  log(`answer saved for question ${state.textual.id}`);
}

async function handIn() {
  const ids = Object.keys(state.disks);
  if (ids.length === 0) throw new Error('no stick is inserted: insert it and hand in again');
  const response = studentResponse(state.exam, state.studentId, state.textual, $('answer-text').value,
                                   new Date().toISOString());
  await ipc.invoke('plugin:io|write', {
    ids,
    hvrFileName: answerFileName(state.exam, state.studentId),
    rawData: JSON.stringify(response),
  });
  // The answer is the same whether the archive reached the stick or the
  // local fallback folder: say no more than that.
  $('answer-state').textContent = `Answers handed in at ${clockTime(new Date())}`;
  log('answers handed in');
}

// ---- battery and network ----

function onBattery(payload) {
  if (!payload || payload.level === null || payload.level === undefined) {
    $('battery').textContent = 'unknown';
    return;
  }
  $('battery').textContent = `${Math.round(payload.level)} %${payload.charging ? ', charging' : ''}`;
}

function onPing(payload) {
  if (payload && payload.event === 'success' && payload.data) $('network').textContent = `${payload.data.latency_ms} ms`;
  else $('network').textContent = 'offline';
}

async function startBattery() {
  if (!(await ipc.invoke('plugin:battery|has_battery'))) {
    $('battery').textContent = 'none';
    return;
  }
  await ipc.invoke('plugin:battery|start_battery_monitoring');
}

// ---- buttons and keys ----

function refresh() {
  const examReady = !!state.exam;
  const signedIn = state.studentId !== null;
  const running = state.lockdown === 'running';
  const busy = (name) => state.busy.has(name);
  $('sign-in-button').disabled = busy('Signing in') || state.lockdown !== 'none';
  $('start-lockdown').disabled = !examReady || !signedIn || state.lockdown !== 'none' || busy('Starting the lockdown');
  $('stop-lockdown').disabled = !(running || state.lockdown === 'aborted') || busy('Stopping the lockdown');
  $('answer-text').disabled = !running || !state.textual;
  $('save-answer').disabled = !running || !state.textual || busy('Saving the answer');
  $('hand-in').disabled = !state.lockdownRan || busy('Handing in');
  $('quit').disabled = state.lockdown !== 'none';
}

const actions = {
  i: () => $('student-number').focus(),
  l: () => step('Starting the lockdown', startLockdown),
  t: () => step('Stopping the lockdown', stopLockdown),
  s: () => step('Saving the answer', saveAnswer),
  h: () => step('Handing in', handIn),
};
const buttons = { i: 'sign-in-button', l: 'start-lockdown', t: 'stop-lockdown', s: 'save-answer', h: 'hand-in' };

function onKey(event) {
  if (!event.altKey || event.ctrlKey || event.metaKey) return;
  const key = event.key.toLowerCase();
  if (key === 'a') {
    event.preventDefault();
    if (!$('answer-text').disabled) $('answer-text').focus();
    return;
  }
  if (!actions[key]) return;
  event.preventDefault();
  if (key === 'i' || !$(buttons[key]).disabled) actions[key]();
  else showFailure(`Alt+${key.toUpperCase()}`, `“${$(buttons[key]).textContent}” is not available now`);
}

function wire() {
  $('sign-in').addEventListener('submit', (e) => {
    e.preventDefault();
    step('Signing in', signIn);
  });
  for (const key of ['l', 't', 's', 'h']) $(buttons[key]).addEventListener('click', actions[key]);
  $('quit').addEventListener('click', () => ipc.invoke('exit'));
  document.addEventListener('keydown', onKey);
}

// ---- what the window shows ----

// Once a change of the exam, the student, the lockdown or the answer line
// (or of the window's size) has been painted, the page reports what these
// lines say and where their text lies, so that a screenshot can be checked
// against what the page has painted.
const shownAreas = ['exam-title', 'student-state', 'lockdown-state', 'answer-state'];
let paintReports = 0;

function shownArea(id) {
  const element = $(id);
  const range = document.createRange();
  range.selectNodeContents(element);
  const rect = (r) => [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];
  return { text: element.textContent, box: rect(element.getBoundingClientRect()), ink: rect(range.getBoundingClientRect()) };
}

function reportPainted() {
  const report = ++paintReports;
  requestAnimationFrame(() => requestAnimationFrame(() => {
    if (report !== paintReports) return; // a later change reports
    const areas = {};
    for (const id of shownAreas) areas[id] = shownArea(id);
    log(`painted ${JSON.stringify({ view: [window.innerWidth, window.innerHeight], areas })}`);
  }));
}

function watchPaint() {
  const observer = new MutationObserver(reportPainted);
  for (const id of shownAreas) observer.observe($(id), { childList: true, characterData: true, subtree: true });
  window.addEventListener('resize', reportPainted);
  reportPainted();
}

async function start() {
  requestAnimationFrame(() => requestAnimationFrame(() => log('first paint')));
  watchPaint();
  if (!ipc) {
    setStatus('Not running inside the desktop program.');
    return;
  }
  wire();
  try {
    const [name, v] = await Promise.all([ipc.invoke('plugin:app|name'), ipc.invoke('plugin:app|version')]);
    $('version').textContent = `${name} ${v}`;
    for (const event of ['lockdown_started', 'lockdown_stopped', 'abort', 'critical_lockdown_error', 'action_required_error'])
      await ipc.listen(event, (m) => onLockdownEvent(event, m.payload));
    await ipc.listen('available_disks', (m) => onDisks(m.payload));
    await ipc.listen('battery_level', (m) => onBattery(m.payload));
    await ipc.listen('network_ping', (m) => onPing(m.payload));
    setStatus('Insert the stick with your exam.');
    $('sign-in-button').disabled = false;
    refresh();
    await ipc.invoke('plugin:io|start_endpoint_monitoring');
    await startBattery().catch((e) => showFailure('Reading the battery', e));
    await log('front end ready');
  } catch (e) {
    setStatus(`The program did not answer: ${text(e)}`);
  }
  document.documentElement.dataset.ready = 'true';
}

start();
