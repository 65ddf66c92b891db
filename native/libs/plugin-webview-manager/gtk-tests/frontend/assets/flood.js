// One of the program's own pages that posts without pause, through the
// bridge, a call that only HTTPS pages may make; tells the test sites once
// it has begun.
let n = 0;
setInterval(() => {
  for (let i = 0; i < 20; i++) {
    const text = 'from the own page ' + ++n;
    window.__HV_IPC__.invoke('plugin:lockdown-lite|set_clipboard_text', { text }).catch(() => {});
  }
}, 0);
const flooding = new Image();
flooding.src = 'https://tool.alpha.test/flooding';
