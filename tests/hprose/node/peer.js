// Reads one hex-encoded Hprose value per line from stdin and answers one line for each: "ok "
// and the hex of the package's own serialization of what it read (with references), or "err "
// and the package's error. The codec's round-trip test drives it.
'use strict';
const hprose = require('hprose');
const readline = require('readline');

const rl = readline.createInterface({input: process.stdin, terminal: false});
rl.on('line', (line) => {
  try {
    const value = hprose.unserialize(new Uint8Array(Buffer.from(line.trim(), 'hex')));
    const bytes = hprose.serialize(value).bytes;
    process.stdout.write('ok ' + Buffer.from(bytes).toString('hex') + '\n');
  } catch (e) {
    process.stdout.write('err ' + String(e && e.message).replace(/\n/g, ' ') + '\n');
  }
});
