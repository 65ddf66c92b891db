// Placeholder front end: shows that the program answers its page.
const status = document.getElementById('status');
const version = document.getElementById('version');
const quit = document.getElementById('quit');
const ipc = window.__HV_IPC__;

async function start() {
  if (!ipc) {
    status.textContent = 'Not running inside the desktop program.';
    return;
  }
  try {
    const [name, v] = await Promise.all([ipc.invoke('plugin:app|name'), ipc.invoke('plugin:app|version')]);
    version.textContent = `${name} ${v}`;
    status.textContent = 'Ready for the exam.';
    quit.disabled = false;
    quit.addEventListener('click', () => ipc.invoke('exit'));
    await ipc.invoke('send_info', { msg: 'front end ready' });
  } catch (e) {
    status.textContent = `The program did not answer: ${e}`;
  }
  document.documentElement.dataset.ready = 'true';
}

start();
