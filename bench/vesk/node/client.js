// The reference of bench/vesk: the npm hprose client in full-duplex mode, with an output filter
// that puts our signed prefix in front of every request, making N concurrent LuaCMD calls in a
// loop against the same simulator.
//
//   node client.js --port N [--callers 256] [--seconds 5] [--warmup 1] [--appid 10001]
//
// Prints one JSON line like vesk_bench.
'use strict';

const crypto = require('crypto');
const hprose = require('hprose');

const args = {port: 0, callers: 256, seconds: 5, warmup: 1, appid: '10001'};
for (let i = 2; i + 1 < process.argv.length; i += 2) {
  const k = process.argv[i].replace(/^--/, '');
  args[k] = k === 'appid' ? process.argv[i + 1] : Number(process.argv[i + 1]);
}
const authkey = process.env.VESK_SIM_AUTHKEY || 'sim-auth-key';
const maxCallsPerCaller = 2000000;

const client = hprose.Client.create('tcp://127.0.0.1:' + args.port + '/', ['LuaCMD']);
client.fullDuplex = true;
client.timeout = 30000;
client.addFilter({
  inputFilter(data) {
    return data;
  },
  outputFilter(data) {
    const time = String(Math.floor(Date.now() / 1000));
    const md5 = crypto.createHash('md5').update(args.appid + '&' + time + '&' + authkey).digest('hex');
    const prefix = Buffer.from(args.appid + '|' + time + '|' + md5 + '\0');
    const out = new Uint8Array(prefix.length + data.length);
    out.set(prefix, 0);
    out.set(data, prefix.length);
    return out;
  },
});
const proxy = client.useService(['LuaCMD']);
const cmd = {id: '0', servertype: '8', cmd: 'family -pause 12'};

let measuring = false;
let stop = false;
let errors = 0;
const latencies = [];

async function caller() {
  for (let n = 0; n < maxCallsPerCaller && !stop; n++) {
    const t0 = process.hrtime.bigint();
    try {
      const r = await proxy.LuaCMD(cmd);
      if (!Array.isArray(r) || r[0] !== 0) errors++;
    } catch (e) {
      errors++;
    }
    if (measuring) latencies.push(Number(process.hrtime.bigint() - t0) / 1000);
  }
}

const loops = [];
for (let i = 0; i < args.callers; i++) loops.push(caller());
let start;
setTimeout(() => {
  measuring = true;
  start = process.hrtime.bigint();
  setTimeout(() => {
    measuring = false;
    const took = Number(process.hrtime.bigint() - start) / 1e9;
    stop = true;
    Promise.all(loops).then(() => {
      latencies.sort((a, b) => a - b);
      const pct = (p) => latencies.length ? Math.round(latencies[Math.min(latencies.length - 1, Math.floor(p * latencies.length))]) : 0;
      process.stdout.write(JSON.stringify({
        client: 'npm-hprose', callers: args.callers, calls: latencies.length,
        seconds: Number(took.toFixed(3)), rate: Math.round(latencies.length / took),
        p50_us: pct(0.5), p99_us: pct(0.99), errors,
      }) + '\n');
      process.exit(0);
    });
  }, args.seconds * 1000);
}, args.warmup * 1000);
