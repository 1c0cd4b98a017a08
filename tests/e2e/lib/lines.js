// JSON lines over standard input and output: how a test program drives a Node helper.
'use strict';

const readline = require('readline');

function emit(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

// Calls handler(msg) for each input line (one JSON object); handlers may be async. A failing
// handler is reported as {ev: "error", id, error}. onEnd runs when the input closes.
function serve(handler, onEnd) {
  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', async (line) => {
    if (!line.trim()) return;
    let msg;
    try {
      msg = JSON.parse(line);
    } catch (e) {
      emit({ ev: 'error', error: 'bad input line: ' + e.message });
      return;
    }
    try {
      await handler(msg);
    } catch (e) {
      emit({ ev: 'error', id: msg.id, error: String((e && e.message) || e) });
    }
  });
  rl.on('close', () => onEnd && onEnd());
}

module.exports = { emit, serve };
