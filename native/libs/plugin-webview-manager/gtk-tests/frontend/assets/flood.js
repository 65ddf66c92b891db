// One of the program's own pages that posts without pause, through the
// bridge, a call that only HTTPS pages may make; tells the test sites once
// it has begun. Twenty calls are always under way, each answer starts the
// next: the posts come as fast as the program takes them, and none queue up
// behind the next page's load.
let n = 0;
function post() {
  const text = 'from the own page ' + ++n;
  window.__HV_IPC__
    .invoke('plugin:lockdown-lite|set_clipboard_text', { text })
    .catch(() => {})
    .finally(post);
}
for (let i = 0; i < 20; i++) post();
const flooding = new Image();
flooding.src = 'https://tool.alpha.test/flooding';
