// Reads lines "input<TAB>base" (base optional) from the file named first and
// writes one JSON line per entry: the href Node's URL gives, or null.
const fs = require('fs');
const lines = fs.readFileSync(process.argv[2], 'utf8').split('\n');
for (const line of lines) {
  if (line === '' || line.startsWith('#')) continue;
  const [input, base] = line.split('\t').map((s) => JSON.parse(s));
  let href = null;
  try {
    href = base === undefined ? new URL(input).href : new URL(input, base).href;
  } catch (e) {
    href = null;
  }
  process.stdout.write(JSON.stringify({ input, base: base ?? null, href }) + '\n');
}
