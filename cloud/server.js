#!/usr/bin/env node
// The Kestrelvane service. Run it:
//   node cloud/server.js [--listen 127.0.0.1:8480] [--data DIR] [--public-url URL]
//                        [--tls-cert FILE --tls-key FILE] [--ice FILE|JSON] [--releases DIR]
// Accounts are made by the operator:
//   node cloud/server.js user add EMAIL [--data DIR | --db URL]   (the password is read from standard input)
// See cloud/README.md for every option.
import fs from 'node:fs';
import { Service, DEFAULTS } from './lib/app.js';
import { openStore, describeDb, StoreError } from './lib/store/index.js';
import { addAccount, setPassword, normalEmail } from './lib/accounts.js';
import { parseCidrs } from './lib/limits.js';
import { log, logSafe } from './lib/util.js';
import { checkBusUrl } from './lib/bus/index.js';
import { smtpOptions } from './lib/mail.js';

const USAGE = `usage: node cloud/server.js [options]
       node cloud/server.js user add|passwd|remove|reset-2fa EMAIL [--data DIR | --db URL]
       node cloud/server.js user list [--data DIR | --db URL]
options:
  --listen HOST:PORT        address to serve on (default ${DEFAULTS.listen})
  --data DIR                the data folder (default ./${DEFAULTS.data}): the SQLite database
                            kestrelvane.db unless --db names another store
  --db sqlite:PATH | postgres://USER@HOST/DB
                            where accounts, devices, sessions and codes are kept
  --bus redis://HOST:PORT   the bus shared by several instances (with a shared PostgreSQL store)
  --instance NAME           this instance's name on the bus (a random part is added at each start)
  --presence-lease S        seconds after which a dead instance's devices count as offline (default ${DEFAULTS.presenceLease})
  --drain-timeout S         on SIGTERM, seconds to wait for agents and viewers to leave (default ${DEFAULTS.drainTimeout})
  --metrics-allow CIDR[,CIDR]   addresses besides loopback that may read /metrics
  --trust-proxy CIDR[,CIDR] reverse proxies whose X-Forwarded-For names the client
  --max-connections-per-address N   open connections from one address (default ${DEFAULTS.maxConnectionsPerAddress})
  --max-link-codes N, --max-link-codes-per-address N, --max-support-codes N,
  --max-support-codes-per-address N, --viewer-message-rate N, --viewer-message-burst N
                            limits (see cloud/README.md)
  --public-url URL          the address people use, e.g. https://remote.example.org
  --smtp URL                mail invitations through this server: smtp://[USER:PASSWORD@]HOST[:PORT][?from=ADDRESS]
                            or smtps://… (needs --public-url)
  --tls-cert FILE, --tls-key FILE   serve HTTPS and WSS with this certificate and key (PEM)
  --ice FILE|JSON           ICE servers for viewers and agents: a JSON list of
                            {"urls", "username", "credential"} or a file holding one
  --releases DIR            folder with kestrelvane-agent-X.Y.Z.exe files for self-update
  --audit-days N            days the audit trail keeps a record (default ${DEFAULTS.auditDays})
  --key-file FILE           the key that seals the authenticator apps' keys in the store (default
                            service.key in the data folder; instances sharing a database need the same file)
  --quiet                   no log lines
test options (see cloud/README.md):
  --control                 the control interface under /control/ (loopback only)
  --ping-interval S, --code-lifetime S, --poll-interval S, --support-lifetime S, --auth-timeout S,
  --viewer-idle S`;

const NUMBERS = { '--ping-interval': 'pingInterval', '--code-lifetime': 'codeLifetime', '--poll-interval': 'pollInterval',
  '--support-lifetime': 'supportLifetime', '--auth-timeout': 'authTimeout', '--viewer-idle': 'viewerIdle',
  '--presence-lease': 'presenceLease', '--drain-timeout': 'drainTimeout' };
const COUNTS = { '--max-connections-per-address': 'maxConnectionsPerAddress', '--max-link-codes': 'maxLinkCodes',
  '--max-link-codes-per-address': 'maxLinkCodesPerAddress', '--max-support-codes': 'maxSupportCodes',
  '--max-support-codes-per-address': 'maxSupportCodesPerAddress', '--viewer-message-rate': 'viewerMessageRate',
  '--viewer-message-burst': 'viewerMessageBurst', '--audit-days': 'auditDays' };
const TEXTS = { '--listen': 'listen', '--data': 'data', '--public-url': 'publicUrl', '--tls-cert': 'tlsCert',
  '--tls-key': 'tlsKey', '--releases': 'releases', '--db': 'db', '--trust-proxy': 'trustProxy', '--bus': 'bus',
  '--instance': 'instance', '--metrics-allow': 'metricsAllow', '--key-file': 'keyFile', '--smtp': 'smtp' };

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
    } else if (a in COUNTS) {
      const n = Number(value());
      if (!Number.isInteger(n) || n < 1 || n > 1e7) throw new Error(`${a} wants a whole number from 1 to 10000000`);
      opts[COUNTS[a]] = n;
    } else if (a === '--ice') opts.ice = parseIce(value());
    else if (a.startsWith('-')) throw new Error(`unknown option ${a}`);
    else words.push(a);
  }
  if (!!opts.tlsCert !== !!opts.tlsKey) throw new Error('--tls-cert and --tls-key go together');
  if (opts.trustProxy) parseCidrs(opts.trustProxy);
  if (opts.metricsAllow) parseCidrs(opts.metricsAllow);
  if (opts.bus) {
    checkBusUrl(opts.bus);
    if (!/^postgres(ql)?:\/\//.test(opts.db || '')) throw new Error('--bus joins instances that share one store: give --db postgres://… too');
  }
  if (opts.db) describeDb(opts.db, opts.data || DEFAULTS.data);
  if (opts.smtp) smtpOptions(opts.smtp, opts.publicUrl);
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

// The operator's commands, through the same store as the running service (safe while it runs:
// each is one transaction).
async function userCommand(words, opts) {
  const [, verb, email] = words;
  const needsEmail = ['add', 'passwd', 'remove', 'reset-2fa'].includes(verb);
  if (!(verb === 'list' || (needsEmail && email)) || words.length > (needsEmail ? 3 : 2)) throw new Error(USAGE);
  // The password is read before the store is opened: nothing is held while someone types.
  const password = verb === 'add' || verb === 'passwd' ? await readPassword() : null;
  const store = await openStore({ db: opts.db, data: opts.data || DEFAULTS.data });
  try {
    if (verb === 'add') {
      const a = await addAccount(store, email, password);
      console.log(`account ${a.email} added`);
    } else if (verb === 'passwd') {
      if (!(await setPassword(store, email, password))) throw new Error(`no account ${normalEmail(email)}`);
      console.log(`password of ${normalEmail(email)} changed; its sessions are ended`);
    } else if (verb === 'reset-2fa') {
      // For a person who lost both the authenticator and the recovery codes.
      if (!(await store.setTotpByEmail(normalEmail(email), '', []))) throw new Error(`no account ${normalEmail(email)}`);
      await store.endSessionsOf((await store.accountByEmail(normalEmail(email))).id);
      console.log(`second factor of ${normalEmail(email)} turned off; its sessions are ended`);
    } else if (verb === 'remove') {
      const devices = await store.removeAccount(normalEmail(email));
      if (!devices) throw new Error(`no account ${normalEmail(email)}`);
      console.log(`account ${normalEmail(email)} removed with ${devices.length} device(s)`);
    } else {
      for (const a of await store.listAccounts()) console.log(a.email);
    }
  } finally {
    await store.close();
  }
}

async function main() {
  const { opts, words } = parseArgs(process.argv.slice(2));
  if (words[0] === 'user') return userCommand(words, opts);
  if (words.length) throw new Error(USAGE);
  // What no handler foresaw is logged; the service goes on (systemd restarts it if it cannot).
  process.on('uncaughtException', (e) => log(`uncaught exception: ${logSafe(e?.stack || e)}`));
  process.on('unhandledRejection', (e) => log(`unhandled rejection: ${logSafe(e?.stack || e)}`));
  const svc = await new Service(opts).start();
  console.log(`kestrelvane cloud listening on ${svc.url}` + (svc.control ? ' (control interface on)' : ''));
  if (svc.control) console.log(`control token: ${svc.controlToken}`);
  // SIGTERM drains (agents are sent to the other instances); SIGINT stops at once.
  let stopping = false;
  const stop = (how) => async () => {
    if (stopping) return;
    stopping = true;
    await (how === 'drain' ? svc.drain() : svc.close()).catch(() => {});
    process.exit(0);
  };
  process.on('SIGINT', stop('close'));
  process.on('SIGTERM', stop('drain'));
}

main().catch((e) => {
  console.error(e instanceof StoreError ? e.message : `kestrelvane cloud: ${e.message}`);
  process.exit(e instanceof StoreError ? 2 : 1);
});
