// Opens a child web view and reports every load event it hears.
const ipc = window.__HV_IPC__;
const report = (step, value) => ipc.invoke('plugin:test|report', { step, value: value === undefined ? null : value });
const events = new ipc.Channel();
events.onmessage = (message) => {
  const item = document.createElement('li');
  item.textContent = message.event;
  document.getElementById('events').appendChild(item);
  report('event', message);
};
ipc
  .invoke('plugin:webview-manager|open_webview', {
    onEvent: events,
    config: {
      label: 'resource',
      url: 'https://tool.alpha.test/start',
      ratio: 0.6,
      top: 120,
      allowTextCopy: false,
      allowContentDownload: false,
      webviewType: 'OnlineResource',
      navigationRestriction: 'Domain',
    },
  })
  .then(() => report('opened'), (e) => report('open-failed', e));
