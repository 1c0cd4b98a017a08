#!/usr/bin/env node
// The Kestrelvane service. Run it:
//   node cloud/server.js [--listen 127.0.0.1:8480] [--data DIR] [--public-url URL]
//                        [--tls-cert FILE --tls-key FILE] [--ice FILE|JSON] [--releases DIR]
// Accounts are made by the operator:
//   node cloud/server.js user add EMAIL [--data DIR]      (the password is read from standard input)
// See cloud/README.md for every option.
import fs from 'node:fs';
import { Service, DEFAULTS } from './lib/app.js';
import { Store, StoreError } from './lib/store.js';
import { addAccount } from './lib/accounts.js';

const USAGE = `usage: node cloud/server.js [options]
       node cloud/server.js user add EMAIL [--data DIR]
       node cloud/server.js user list [--data DIR]
options:
  --listen HOST:PORT        address to serve on (default ${DEFAULTS.listen})
  --data DIR                folder of the state file (default ./${DEFAULTS.data})
  --public-url URL          the address people use, e.g. https://remote.example.org
  --tls-cert FILE, --tls-key FILE   serve HTTPS and WSS with this certificate and key (PEM)
  --ice FILE|JSON           ICE servers for viewers and agents: a JSON list of
                            {"urls", "username", "credential"} or a file holding one
  --releases DIR            folder with kestrelvane-agent-X.Y.Z.exe files for self-update
  --quiet                   no log lines
test options (see cloud/README.md):
  --control                 the control interface under /control/ (loopback only)
  --ping-interval S, --code-lifetime S, --poll-interval S, --support-lifetime S, --auth-timeout S`;

const NUMBERS = { '--ping-interval': 'pingInterval', '--code-lifetime': 'codeLifetime', '--poll-interval': 'pollInterval',
  '--support-lifetime': 'supportLifetime', '--auth-timeout': 'authTimeout' };
const TEXTS = { '--listen': 'listen', '--data': 'data', '--public-url': 'publicUrl', '--tls-cert': 'tlsCert',
  '--tls-key': 'tlsKey', '--releases': 'releases' };

function parseArgs(argv) {
  const opts = {};
  const words = [];
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '-h' || a === '--help') { console.log(USAGE); process.exit(0); }
    else if (a === '--control') opts.control = true;
    else if (a === '--quiet') opts.quiet = true;
    else if (a in TEXTS) opts[TEXTS[a]] = value();
    else if (a in NUMBERS) {
      const n = Number(value());
      if (!(n > 0)) throw new Error(`${a} wants a positive number of seconds`);
      opts[NUMBERS[a]] = n;
    } else if (a === '--ice') opts.ice = parseIce(value());
    else if (a.startsWith('-')) throw new Error(`unknown option ${a}`);
    else words.push(a);
  }
  if (!!opts.tlsCert !== !!opts.tlsKey) throw new Error('--tls-cert and --tls-key go together');
  if (opts.publicUrl) {
    const u = new URL(opts.publicUrl);
    if (u.protocol !== 'http:' && u.protocol !== 'https:') throw new Error('--public-url must be http or https');
  }
  return { opts, words };
}

function parseIce(text) {
  const raw = text.trim().startsWith('[') ? text : fs.readFileSync(text, 'utf8');
  const list = JSON.parse(raw);
  const ok = Array.isArray(list) && list.every((s) => s && (typeof s.urls === 'string' ||
    (Array.isArray(s.urls) && s.urls.every((u) => typeof u === 'string'))));
  if (!ok) throw new Error('--ice wants a JSON list of {"urls", "username", "credential"}');
  return list.map((s) => {
    const o = { urls: s.urls };
    if (typeof s.username === 'string') o.username = s.username;
    if (typeof s.credential === 'string') o.credential = s.credential;
    return o;
  });
}

// The password: typed without echo on a terminal, else the first line of standard input.
async function readPassword() {
  if (process.stdin.isTTY) {
    process.stdout.write('password: ');
    process.stdin.setRawMode(true);
    let pw = '';
    for await (const chunk of process.stdin) {
      for (const ch of chunk.toString('utf8')) {
        if (ch === '\r' || ch === '\n') { process.stdin.setRawMode(false); process.stdout.write('\n'); return pw; }
        if (ch === '\u0003') process.exit(130);
        if (ch === '\u007f') pw = pw.slice(0, -1); else pw += ch;
      }
    }
    return pw;
  }
  let text = '';
  for await (const chunk of process.stdin) text += chunk;
  return text.split(/\r?\n/)[0];
}

async function main() {
  const { opts, words } = parseArgs(process.argv.slice(2));
  if (words[0] === 'user') {
    const store = new Store(opts.data || DEFAULTS.data).load();
    if (words[1] === 'add' && words[2]) {
      const a = await addAccount(store, words[2], await readPassword());
      console.log(`account ${a.email} added`);
      return;
    }
    if (words[1] === 'list') {
      for (const a of store.data.accounts) console.log(a.email);
      return;
    }
    throw new Error(USAGE);
  }
  if (words.length) throw new Error(USAGE);
  const svc = await new Service(opts).start();
  console.log(`kestrelvane cloud listening on ${svc.url}` + (svc.control ? ' (control interface on)' : ''));
  const stop = async () => { await svc.close(); process.exit(0); };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

main().catch((e) => {
  console.error(e instanceof StoreError ? e.message : `kestrelvane cloud: ${e.message}`);
  process.exit(e instanceof StoreError ? 2 : 1);
});
