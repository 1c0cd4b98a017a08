// What agents ask over HTTP: a link code, then its approval by polling.
import { HttpError, json, readJSON } from '../http.js';
import { validators } from '../schemas.js';
import { randomId, sha256, newUserCode, cleanOs } from '../util.js';

export function register(r, svc) {
  r.add('POST', '/api/devices/code', async (req, res) => {
    const b = await readJSON(req, validators.deviceCode);
    const key = svc.clientKey(req);
    if (!(await svc.limits.codeRequests.take(key))) throw new HttpError(429, 'too many link requests; try again later');
    const { publicKey } = b;
    if (!/^[A-Za-z0-9_-]{43}$/.test(publicKey) || Buffer.from(publicKey, 'base64url').length !== 32) {
      throw new HttpError(400, 'publicKey must be a 32-byte Ed25519 key in URL-safe Base64 without padding');
    }
    const name = (b.name || '').trim().slice(0, 100) || 'Unnamed computer';
    const platform = (b.platform || '').slice(0, 20);
    const now = Date.now();
    const deviceCode = randomId(32);
    const entry = {
      deviceCodeHash: sha256(deviceCode), publicKey, name, platform, os: cleanOs(b.os), address: key,
      created: now, expires: now + svc.cfg.codeLifetime * 1000,
    };
    // A valid team install key links at once into the team's account.
    let approve = null, teamKey = null;
    if (b.deployKey) {
      teamKey = await svc.store.teamKeyByHash(sha256(b.deployKey));
      // The key's organisation (its account_id).
      const org = teamKey && await svc.store.org(teamKey.accountId);
      if (org) approve = svc.newDevice(entry, org);
      else svc.logger(`link request for "${name}" with an unknown team key; waiting for its code instead`);
    }
    let r;
    for (let i = 0; i < 5; i++) {
      entry.userCode = newUserCode();
      r = await svc.store.addLinkCode(entry, { maxTotal: svc.cfg.maxLinkCodes, maxPerAddress: svc.cfg.maxLinkCodesPerAddress, now, approve });
      if (r !== 'taken') break;
    }
    if (r === 'address-full') throw new HttpError(429, 'too many pending link requests from this address; try again later');
    if (r !== 'ok') throw new HttpError(503, 'too many pending link requests; try again later', { 'Retry-After': '60' });
    if (approve) {
      // Named by the key (never its secret) and the address it came from.
      await svc.audit.record(approve.accountId, 'device.link', {
        actor: `team key "${teamKey.name}"`, address: svc.audit.address(req), device: approve,
        detail: { platform: approve.platform, os: approve.os, teamKey: teamKey.id, name: teamKey.name },
      });
      svc.logger(`device ${approve.id}: linked with team key "${teamKey.name}"`);
    }
    json(res, 201, { deviceCode, userCode: entry.userCode, expiresIn: Math.round(svc.cfg.codeLifetime), interval: Math.round(svc.cfg.pollInterval) });
  });

  r.add('POST', '/api/devices/token', async (req, res) => {
    const b = await readJSON(req, validators.deviceToken);
    const c = await svc.store.linkCodeByHash(sha256(b.deviceCode));
    if (!c) return json(res, 404, { error: 'unknown device code' });
    // The code is used up before the answer: an answer that was not stored is not given.
    if (c.status === 'approved') { await svc.store.removeLinkCode(c.userCode); return json(res, 200, { deviceId: c.deviceId }); }
    if (c.status === 'declined') { await svc.store.removeLinkCode(c.userCode); return json(res, 403, { error: 'declined' }); }
    if (c.expires <= Date.now()) return json(res, 410, { error: 'expired' });
    return json(res, 428, { error: 'authorization pending' });
  });
}
