// Processes of the end-to-end tests and benchmarks: a private Xvfb, children whose output is
// collected, and waiting for a condition.
'use strict';

const { spawn } = require('child_process');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls fn (which may be async) until it gives a true value, and returns that value.
async function until(fn, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(100);
  }
}

// A child process whose standard output and error are collected in p.out; p.done resolves at exit.
function start(cmd, args, env) {
  const p = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  p.out = '';
  p.stdout.on('data', (d) => (p.out += d));
  p.stderr.on('data', (d) => (p.out += d));
  p.done = new Promise((r) => p.on('exit', r));
  return p;
}

// Xvfb on a free display of its choosing (p.display is ":N"). No server reset when the last
// client leaves, so a root background set by xsetroot stays.
async function startXvfb(W, H) {
  const p = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${W}x${H}x24`, '-nolisten', 'tcp', '-noreset'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  let num = '';
  await new Promise((resolve, reject) => {
    p.stdio[3].on('data', (d) => { num += d; if (num.includes('\n')) resolve(); });
    p.on('exit', () => reject(new Error('Xvfb ended')));
  });
  p.display = ':' + num.trim();
  return p;
}

module.exports = { sleep, until, start, startXvfb };
