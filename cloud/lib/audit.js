// The audit trail: who did what, from where, kept in the store for --audit-days (default 365)
// and never changed (the database refuses changes and early removals). Every viewer session
// is written when it starts and when it ends, the end carrying the whole story: rights asked
// and granted, the answer at the computer, start, end, duration and who ended it.
import { clientAddress } from './limits.js';
import { randomId } from './util.js';

// The kinds of record, by group.
export const KINDS = [
  'session.start', 'session.end',
  'signin.ok', 'signin.fail', 'signin.second', 'signin.second-fail', 'signin.recovery', 'signout.all',
  'password.change', '2fa.on', '2fa.off',
  'device.link', 'device.rename', 'device.remove', 'device.tags',
  'teamkey.create', 'teamkey.revoke',
  'member.invite', 'member.join', 'member.change', 'member.remove', 'invite.revoke',
  'org.settings',
];
const GROUPS = new Set(KINDS.map((k) => k.split('.')[0]));
export const validKind = (k) => KINDS.includes(k) || GROUPS.has(k);

const PERM_KEYS = ['control', 'clipboard', 'upload', 'download', 'system', 'audio', 'approval'];
const permList = (p) => PERM_KEYS.filter((k) => p[k] === true).concat(p.apps?.length ? ['apps:' + p.apps.join('|')] : []);

export class Audit {
  constructor(svc) {
    this.svc = svc;
    this.keepMs = svc.cfg.auditDays * 24 * 3600e3;
    this.last = 0;
  }

  // The client's address as written in records (through trusted proxies).
  address(req) {
    return clientAddress(req.socket.remoteAddress, req.headers['x-forwarded-for'], this.svc.proxies).slice(0, 64);
  }

  // Writes one record. A record that cannot be written is logged and counted, never a
  // failure of what it records (which has happened).
  async record(orgId, kind, { actor = '', address = '', device = null, detail = {} } = {}) {
    if (!orgId) return;
    // Ids sort as the records were written (the time, then a random part).
    const at = Math.max(Date.now(), this.last);
    this.last = at;
    const r = {
      id: String(at).padStart(14, '0') + '-' + randomId(6), orgId, at, kind, actor: String(actor).slice(0, 320),
      address: String(address || '').slice(0, 64), deviceId: device?.id || '', deviceName: String(device?.name || '').slice(0, 100),
      detail, keepUntil: at + this.keepMs,
    };
    try {
      await this.svc.store.addAudit(r);
    } catch (e) {
      this.svc.counters.storeFailures++;
      this.svc.logger(`can't record ${kind} in the audit trail: ${e.message}`);
    }
  }

  // A request's record: the signed-in person, their address.
  fromRequest(req, account, kind, extra = {}) {
    return this.record(account.orgId, kind, { actor: account.email, address: this.address(req), ...extra });
  }

  // ---- viewer sessions (called by the relay) ------------------------------------------------

  // A viewer joined: written now; its end is written by ended().
  sessionStarted(viewer, { account, device, support, asked }) {
    viewer.info = {
      orgId: account.orgId, email: account.email, address: account.address || '', started: Date.now(),
      device: device ? { id: device.id, name: device.name } : { id: '', name: 'Quick support: ' + support },
      asked: permList(asked), granted: permList(viewer.perms),
    };
    viewer.question = viewer.perms.approval ? 'no answer' : 'not asked';
    viewer.onEnd = (reason) => this.sessionEnded(viewer, reason);
    const i = viewer.info;
    this.svc.live.add(viewer);
    this.svc.announce('session', i.orgId);
    this.record(i.orgId, 'session.start', { actor: i.email, address: i.address, device: i.device,
      detail: { sid: viewer.sid, asked: i.asked, granted: i.granted } });
  }

  // What the computer said about a viewer: its answer to the question, or the end.
  agentSaid(viewer, m) {
    if (m.t === 'approved' && viewer.question === 'no answer') {
      viewer.question = 'accepted';
      this.svc.live.update(viewer);
      if (viewer.info) this.svc.announce('session', viewer.info.orgId);
    }
    if (m.t === 'end') {
      viewer.endedBy = viewer.endedBy || 'computer';
      if (m.reason === 'declined') viewer.question = 'declined';
      else if (m.reason === 'no-answer') viewer.question = 'no answer';
    }
  }

  sessionEnded(viewer, reason) {
    const i = viewer.info;
    if (!i) return;
    const ended = Date.now();
    this.svc.live.remove(viewer);
    this.svc.announce('session', i.orgId);
    this.record(i.orgId, 'session.end', {
      actor: i.email, address: i.address, device: i.device,
      detail: {
        sid: viewer.sid, asked: i.asked, granted: i.granted, answer: viewer.question,
        start: new Date(i.started).toISOString(), end: new Date(ended).toISOString(),
        seconds: Math.round((ended - i.started) / 1000),
        endedBy: viewer.endedBy || (reason ? 'service' : 'viewer'), reason: reason || 'left',
      },
    });
  }
}

// CSV of records (RFC 4180; a cell that a spreadsheet would read as a formula is quoted with
// a leading apostrophe).
export function toCsv(records) {
  const cell = (v) => {
    let s = v == null ? '' : String(v);
    if (/^[=+\-@\t\r]/.test(s)) s = "'" + s;
    return /[",\r\n]/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s;
  };
  const head = ['time', 'kind', 'person', 'address', 'device', 'device id', 'answer', 'rights asked', 'rights granted', 'start', 'end',
    'seconds', 'ended by', 'details'];
  const lines = [head.join(',')];
  for (const r of records) {
    const d = r.detail || {};
    const { asked, granted, answer, start, end, seconds, endedBy, ...rest } = d;
    lines.push([new Date(r.at).toISOString(), r.kind, r.actor, r.address, r.deviceName, r.deviceId, answer, (asked || []).join(' '),
      (granted || []).join(' '), start, end, seconds, endedBy, Object.keys(rest).length ? JSON.stringify(rest) : ''].map(cell).join(','));
  }
  return lines.join('\r\n') + '\r\n';
}
