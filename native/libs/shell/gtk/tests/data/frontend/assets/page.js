// Reports every step to the program through "plugin:demo|report".
const ipc = window.__HV_IPC__;
const report = (step, value) => ipc.invoke('plugin:demo|report', { step, value: value === undefined ? null : value });

async function main() {
  document.getElementById('status').textContent = 'module running';
  // The view's history holds this page alone: nothing was loaded in it before.
  await report('loaded', { module: true, title: document.title, history: history.length });
  const echoed = await ipc.invoke('plugin:demo|echo', { text: 'round trip' });
  await report('echoed', echoed);
  try {
    await ipc.invoke('plugin:demo|echo', {});
  } catch (e) {
    await report('argument-error', e);
  }
  await ipc.listen('test-event', (message) => report('event', message.payload));
  await report('listening');
  document.getElementById('status').textContent = 'ready';
  requestAnimationFrame(() => requestAnimationFrame(() => report('painted')));
}

main().catch((e) => report('failed', String(e)));
