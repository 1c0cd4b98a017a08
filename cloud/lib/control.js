// The control interface for tests: enabled only by the start option --control, only when the
// service listens on a loopback address, and answered only to loopback peers. It approves,
// declines and expires link codes, removes devices, drops or closes connections, stalls
// pongs, injects HTTP errors and malformed challenges, and sends or reads relay messages.
import { normalUserCode, normalSupportCode, randomId } from './util.js';

export class Control {
  constructor() {
    this.challengeFaults = [];   // modes for the next device handshakes
    this.httpFaults = [];        // { path, status, count }
  }

  takeChallengeFault() { return this.challengeFaults.shift() || null; }

  // An injected answer for this request, or null.
  takeHttpFault(path) {
    const f = this.httpFaults.find((x) => x.path === path && x.count > 0);
    if (!f) return null;
    f.count--;
    this.httpFaults = this.httpFaults.filter((x) => x.count > 0);
    return f.status;
  }

  // Routes below /control/. Returns [status, body].
  async handle(svc, method, path, body) {
    const { store, relay } = svc;
    const device = (id) => store.data.devices.find((d) => d.id === id);
    const code = (c) => store.data.linkCodes.find((x) => x.userCode === normalUserCode(c));
    const agentOf = (b) => relay.agent(String(b.deviceId || normalSupportCode(b.code) || ''));

    if (method === 'GET' && path === '/control/state') {
      return [200, {
        accounts: store.data.accounts.map((a) => ({ id: a.id, email: a.email })),
        devices: store.data.devices.map((d) => ({ ...d, online: relay.online(d.id) })),
        linkCodes: store.data.linkCodes.map(({ deviceCodeHash, ...c }) => c),
        support: [...relay.supports.values()].map((e) => ({ code: e.code, display: e.display, name: e.name,
          version: e.version, online: !!e.agent, expires: new Date(e.expires).toISOString() })),
        counters: svc.counters,
        memory: process.memoryUsage(),
        ...relay.stats(),
      }];
    }
    if (method !== 'POST') return [405, { error: 'POST expected' }];
    switch (path) {
      case '/control/users': {
        const a = await svc.addAccount(body.email, body.password);
        return [201, { id: a.id, email: a.email }];
      }
      case '/control/codes/approve': {
        const c = code(body.userCode);
        if (!c) return [404, { error: 'no such code' }];
        let account = body.email ? store.data.accounts.find((a) => a.email === String(body.email).toLowerCase())
          : store.data.accounts[0];
        // A service made for a test may have no account yet: approving makes one.
        if (!account && !body.email && !store.data.accounts.length) {
          account = await svc.addAccount('agent-tests@example.invalid', randomId(18));
        }
        if (!account) return [404, { error: 'no such account' }];
        const d = svc.approveCode(c, account, body.name);
        return [200, { deviceId: d.id }];
      }
      case '/control/codes/decline':
      case '/control/codes/expire': {
        const c = code(body.userCode);
        if (!c) return [404, { error: 'no such code' }];
        if (path.endsWith('decline')) c.status = 'declined';
        else c.expires = new Date(0).toISOString();
        store.saveSoon();
        return [200, {}];
      }
      case '/control/devices/remove': {
        // silent: forgotten without telling the agent (its next handshake gets 4001).
        if (!device(body.deviceId)) return [404, { error: 'no such device' }];
        svc.removeDevice(body.deviceId, { tell: !body.silent });
        return [200, {}];
      }
      case '/control/drop': {
        const a = agentOf(body);
        if (!a) return [404, { error: 'not connected' }];
        a.ws.terminate();
        return [200, {}];
      }
      case '/control/close': {
        const a = agentOf(body);
        if (!a) return [404, { error: 'not connected' }];
        const status = Number(body.status);
        if (!Number.isInteger(status) || status < 1000 || status > 4999) return [400, { error: 'bad close code' }];
        a.ws.close(status, String(body.reason || '').slice(0, 120));
        return [200, {}];
      }
      case '/control/stall-pongs': {
        const a = agentOf(body);
        if (!a) return [404, { error: 'not connected' }];
        a.stalled = body.on !== false;
        return [200, {}];
      }
      case '/control/challenge': {
        const mode = String(body.mode);
        if (!['malformed', 'short', 'wrong-type', 'no-ready'].includes(mode)) return [400, { error: 'unknown mode' }];
        for (let i = 0; i < (Number(body.count) || 1); i++) this.challengeFaults.push(mode);
        return [200, {}];
      }
      case '/control/http-fault': {
        const status = Number(body.status) || 500;
        this.httpFaults.push({ path: String(body.path), status, count: Number(body.count) || 1 });
        return [200, {}];
      }
      case '/control/send': {
        const a = agentOf(body);
        if (!a) return [404, { error: 'not connected' }];
        a.send(body.message);
        return [200, {}];
      }
      case '/control/received': {
        const a = agentOf(body);
        if (!a) return [404, { error: 'not connected' }];
        const since = Number(body.since) || 0;
        return [200, { messages: a.log.filter((e) => e.seq > since) }];
      }
      case '/control/gc':
        // Only when node runs with --expose-gc (the benchmark does).
        if (typeof global.gc !== 'function') return [409, { error: 'start node with --expose-gc' }];
        global.gc();
        return [200, { memory: process.memoryUsage() }];
      case '/control/support/expire':
        return relay.expireSupportCode(normalSupportCode(body.code)) ? [200, {}] : [404, { error: 'no such code' }];
      default:
        return [404, { error: 'unknown control request' }];
    }
  }
}
