// A PulseAudio server of a test's own: a private runtime folder, a socket only its clients
// know (PULSE_SERVER), and a null sink as the only, hence default, output. Tones are played into
// it with GStreamer's test source; pactl tells who records from it.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const { start, until } = require('./procs');

async function startPulse() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-pulse-'));
  const run = path.join(dir, 'run'), home = path.join(dir, 'home');
  fs.mkdirSync(run, { mode: 0o700 });
  fs.mkdirSync(home, { mode: 0o700 });
  const socket = path.join(run, 'native');
  const env = { XDG_RUNTIME_DIR: run, HOME: home, PULSE_SERVER: 'unix:' + socket };
  // -n: no default script; as root the daemon must be told not to leave when idle.
  const p = start('pulseaudio', ['--system=false', '--daemonize=false', '--exit-idle-time=-1', '-n',
    '--disallow-exit', '--use-pid-file=false', '--log-target=stderr',
    `--load=module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
    '--load=module-null-sink sink_name=kvnull sink_properties=device.description=kvnull'], env);
  const pactl = (...args) => execFileSync('pactl', args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] }).toString();
  await until(() => { try { return /Default Sink: kvnull/.test(pactl('info')); } catch (_) { return false; } }, 15000, 'the sound server');
  let tone = null;
  return {
    env,
    pactl,
    // Who records now (the agent's capture shows as "Kestrelvane").
    recorders: () => pactl('list', 'source-outputs').split(/\n(?=Source Output #)/).filter((b) => /Source Output #/.test(b)),
    // Plays a sine of freq Hz into the default output until the next tone or stop().
    play(freq) {
      if (tone) tone.kill();
      tone = start('gst-launch-1.0', ['-q', 'audiotestsrc', 'is-live=true', 'wave=sine', `freq=${freq}`, 'volume=0.5', '!',
        'audio/x-raw,rate=48000,channels=2', '!', 'pulsesink', 'client-name=kv-tone'], env);
    },
    stop() { if (tone) tone.kill(); tone = null; },
    kill() {
      if (tone) tone.kill();
      p.kill();
      fs.rmSync(dir, { recursive: true, force: true });
    },
    proc: p,
  };
}

module.exports = { startPulse };
