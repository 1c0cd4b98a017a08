// A hostile viewer through a real browser connection: messages of every kind with wrong types,
// huge numbers, non-numbers, negative sizes, deep nesting, texts at and over the limits, floods
// of moves and keys, binary messages where text is expected, and a channel of an unknown label,
// ending with keys held down and the connection dropped. Afterwards the agent still serves the
// next viewer, holds no key down, and its memory stayed bounded.
//   node hostile.test.js <kestrelvane-agent>      (inside netns-run.sh)
'use strict';

const fs = require('fs');
const { execFileSync } = require('child_process');
const { launch } = require('./lib/browser');
const { check, fail, failed, finish } = require('./lib/checks');
const { until, start, startXvfb } = require('./lib/procs');

const agentPath = process.argv[2];
const W = 1280, H = 720;
const rssMiB = (pid) => Number(fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+)/m)[1]) / 1024;

// Runs in the page: a connection of our own to the agent, with the channels the test names.
async function hostilePeer(labels) {
  const key = location.hash.slice(3);
  const pc = new RTCPeerConnection({ iceServers: [] });
  pc.addTransceiver('video', { direction: 'recvonly' });
  const channels = {};
  const opened = labels.map((label) => new Promise((resolve) => {
    const ch = pc.createDataChannel(label);
    ch.binaryType = 'arraybuffer';
    ch.onopen = () => resolve();
    ch.onclose = () => resolve();
    channels[label] = ch;
  }));
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') return resolve();
    pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
    setTimeout(resolve, 3000);
  });
  const res = await fetch('/api/offer', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + key },
    body: JSON.stringify({ type: 'offer', sdp: pc.localDescription.sdp }),
  });
  await pc.setRemoteDescription(await res.json());
  await Promise.all(opened);
  window.hostile = { pc, channels, replies: [] };
  for (const [label, ch] of Object.entries(channels)) {
    ch.onmessage = (e) => window.hostile.replies.push([label, typeof e.data === 'string' ? e.data.slice(0, 200) : '<binary>']);
  }
  return Object.fromEntries(Object.entries(channels).map(([l, ch]) => [l, ch.readyState]));
}

// What the control channel gets: [description, message]; a message is a string or {binary: n}.
// max: the largest message the connection carries (the agent's SCTP max-message-size).
function controlCases(max) {
  const deep = (n) => '['.repeat(n) + ']'.repeat(n);
  const big = (c, n) => c.repeat(n);
  return [
    ['empty text', ''],
    ['not JSON', 'hello'],
    ['JSON null, array, string, number', 'null'], ['', '[]'], ['', '"m"'], ['', '42'],
    ['no type', '{}'],
    ['type of the wrong kind', '{"t":5}'], ['', '{"t":null}'], ['', '{"t":{"a":1}}'],
    ['unknown type', '{"t":"nonsense"}'],
    ['move without coordinates', '{"t":"m"}'],
    ['move with strings and arrays', '{"t":"m","x":"0.5","y":[1]}'],
    ['move with huge numbers', '{"t":"m","x":1e308,"y":-1e308}'],
    ['move with a non-number (not JSON)', '{"t":"m","x":NaN,"y":Infinity}'],
    ['wheel with huge numbers', '{"t":"w","dx":1e300,"dy":-1e300}'],
    ['wheel with integers at the edges', '{"t":"w","dx":-9223372036854775808,"dy":18446744073709551615}'],
    ['button numbers out of range', '{"t":"b","b":-1,"d":true}'], ['', '{"t":"b","b":1e20,"d":true}'], ['', '{"t":"b","b":2.5,"d":"yes"}'],
    ['key with an empty or unknown code', '{"t":"k","c":"","d":true}'], ['', '{"t":"k","c":"NoSuchKey","d":true}'],
    ['key code as long as a message can be', `{"t":"k","c":"${big('A', max - 30)}","d":true}`],
    ['key with a number as code', '{"t":"k","c":65,"d":true}'],
    ['text of two-byte characters as long as a message can be', `{"t":"x","s":"${big('\u00e9', (max - 20) >> 1)}"}`],
    ['text of the wrong type', '{"t":"x","s":["a"]}'],
    ['text with control characters', '{"t":"x","s":"\\u0000\\u0007\\u001b[2J\\ud800"}'],
    ['clipboard of the wrong type', '{"t":"clip","s":123}'],
    ['clipboard as long as a message can be', `{"t":"clip","s":"${big('x', max - 20)}"}`],
    ['display index negative, huge, text', '{"t":"display","i":-5}'], ['', '{"t":"display","i":1e12}'], ['', '{"t":"display","i":"0"}'],
    ['quality of the wrong kind', '{"t":"q","q":{}}'], ['', '{"t":"q","q":"ultra"}'],
    ['nesting as deep as a message can be', deep(max >> 1)],
    ['a move with thousands of extra members', '{"t":"m","x":0.5,"y":0.5,' + Array.from({ length: Math.floor(max / 16) }, (_, i) => `"k${i}":${i}`).join(',') + '}'],
    ['binary on the control channel', { binary: 1000 }],
    ['binary as long as a message can be', { binary: max }],
  ];
}

function filesCases(max) {
  return [
    ['list outside the roots', '{"op":"list","path":"../../../../etc"}'],
    ['list with a path of the wrong type', '{"op":"list","path":{"a":1}}'],
    ['get a device', '{"op":"get","id":1,"path":"/dev/zero"}'],
    ['get with an id of the wrong type', '{"op":"get","id":"x","path":"/etc/hostname"}'],
    ['put with a climbing name', '{"op":"put","id":2,"name":"../../evil","size":10}'],
    ['put with a negative size', '{"op":"put","id":3,"name":"a.txt","size":-1}'],
    ['put with a size of 1e30', '{"op":"put","id":4,"name":"b.txt","size":1e30}'],
    ['data with no upload', { binary: 50000 }],
    ['cancel with an object id', '{"op":"cancel","id":{}}'],
    ['unknown op', '{"op":"format"}'],
    ['nesting as deep as a message can be', '['.repeat(max >> 1) + ']'.repeat(max >> 1)],
  ];
}

(async () => {
  const xvfb = await startXvfb(W, H);
  const env = { DISPLAY: xvfb.display };
  const x = (cmd, ...args) => execFileSync(cmd, args, { env: { ...process.env, ...env } }).toString();
  x('xsetroot', '-solid', '#208020');
  const home = fs.mkdtempSync('/tmp/kv-hostile-');
  const agent = start(agentPath, ['-lan', '-addr', '127.0.0.1:18086'], { ...env, HOME: home, XDG_CONFIG_HOME: home + '/.config' });
  let browser;
  try {
    const url = await until(() => (agent.out.match(/this PC: +(http:\S+)/) || [])[1], 10000, 'the start lines');
    browser = await launch({ viewport: { width: 1280, height: 800 } });
    const page = await browser.newPage(url);
    const states = await page.evaluate(hostilePeer, ['input', 'files', 'no-such-channel']);
    check(states.input === 'open' && states.files === 'open', `the hostile viewer's channels open (${JSON.stringify(states)})`);
    const rss0 = rssMiB(agent.pid);

    // Every hostile message, then a flood, each channel in turn.
    const send = (label, cases) => page.evaluate(([label, cases]) => {
      const ch = window.hostile.channels[label];
      const refused = [];
      for (const [what, m] of cases) {
        try { ch.send(typeof m === 'string' ? m : new Uint8Array(m.binary)); } catch (e) { refused.push(`${what} (${ch.readyState}): ${e.message}`); }
      }
      return refused;
    }, [label, cases]);
    const max = await page.evaluate(() => window.hostile.pc.sctp.maxMessageSize);
    check(max >= 16384, `the connection's largest message: ${max} bytes`);
    const control = controlCases(max);
    let refused = await send('input', control);
    check(refused.length === 0, `all ${control.length} hostile control messages were sent ${refused.join('; ')}`);
    const files = filesCases(max);
    refused = await send('files', files);
    check(refused.length === 0, `all ${files.length} hostile file messages were sent ${refused.join('; ')}`);
    await send('no-such-channel', [['text', '{"t":"m","x":0.5,"y":0.5}'], ['binary', { binary: 100 }]]);
    await page.evaluate(() => {
      const ch = window.hostile.channels.input;
      for (let i = 0; i < 20000; i++) ch.send(JSON.stringify({ t: 'm', x: (i % 1000) / 1000, y: (i % 700) / 700 }));
      const codes = ['KeyA', 'KeyB', 'Digit1', 'Space', 'ArrowLeft', 'F5', 'ControlLeft', 'AltLeft'];
      for (let i = 0; i < 3000; i++) ch.send(JSON.stringify({ t: 'k', c: codes[i % codes.length], d: i % 2 === 0 }));
      for (let i = 0; i < 2000; i++) ch.send(JSON.stringify({ t: 'x', s: 'flood ' + i }));
    });
    // Keys held down when the viewer vanishes: Shift, Control, a letter and a mouse button.
    await page.evaluate(() => {
      const ch = window.hostile.channels.input;
      for (const c of ['ShiftLeft', 'ControlRight', 'KeyZ']) ch.send(JSON.stringify({ t: 'k', c, d: true }));
      ch.send(JSON.stringify({ t: 'b', b: 0, d: true }));
    });
    // The marker on the hostile connection: the agent answers it, so everything before was read.
    await page.evaluate(() => window.hostile.channels.files.send('{"op":"list","id":777,"path":""}'));
    await until(() => page.evaluate(() => window.hostile.replies.some(([l, m]) => l === 'files' && m.includes('"id":777'))), 60000, 'the agent reading through the flood')
      .catch(async (e) => {
        console.log(JSON.stringify(await page.evaluate(() => [Object.entries(window.hostile.channels).map(([l, c]) => l + ':' + c.readyState + ':' + c.bufferedAmount), window.hostile.replies.slice(0, 20)])));
        throw e;
      });
    check(true, 'the agent reads through everything and still answers on the connection');
    const replies = await page.evaluate(() => window.hostile.replies);
    check(replies.filter(([l]) => l === 'files').length >= 5, `file errors are answered (${replies.filter(([l]) => l === 'files').length} replies)`);
    await page.evaluate(() => window.hostile.pc.close());
    await until(() => /session \d+: ended/.test(agent.out), 30000, 'the hostile session ending');
    check(agent.exitCode === null, 'the agent is still running');
    const rss1 = rssMiB(agent.pid);
    check(rss1 - rss0 < 150, `memory stayed bounded (${rss0.toFixed(0)} → ${rss1.toFixed(0)} MiB)`);

    // No key or button is held: a key typed on the computer arrives unshifted and unmodified.
    const xev = start('xev', ['-geometry', `${W}x${H}+0+0`, '-event', 'keyboard', '-event', 'button'], env);
    await until(() => /Map State: IsViewable/.test(execFileSync('sh', ['-c', 'xwininfo -name "Event Tester" 2>/dev/null || true'], { env: { ...process.env, ...env } }).toString()), 10000, 'xev window');
    x('xdotool', 'mousemove', '300', '300', 'click', '1', 'key', 'q');  // xev's window has the pointer, so the focus
    await until(() => /KeyRelease event[^]*?keysym 0x71, q\)/.test(xev.out), 10000, 'the marker key');
    const press = xev.out.match(/KeyPress event[^]*?state (0x[0-9a-f]+)[^]*?keysym 0x71, q\)/);
    check(press && press[1] === '0x0', `no key or button is held after the viewer vanished (state ${press && press[1]})`);
    xev.kill();

    // The next viewer is served as usual.
    const page2 = await browser.newPage(url);
    await page2.click('#connect');
    await until(async () => (await page2.textContent('#status')) === 'Connected', 40000, '"Connected"');
    await until(() => page2.evaluate(() => window.kestrelvane.framesDecoded > 2), 20000, 'decoded frames');
    check(true, 'the next viewer connects and gets pictures');
  } catch (e) {
    fail(e);
  } finally {
    if (failed()) console.log('--- agent output\n' + agent.out.split('\n').slice(-40).join('\n'));
    if (browser) await browser.close();
    agent.kill('SIGTERM');
    xvfb.kill();
    fs.rmSync(home, { recursive: true, force: true });
  }
  finish();
})();
