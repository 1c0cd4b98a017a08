// Quick support: the computer asks for a code it shows to the person helping.
import { HttpError, json, readJSON } from '../http.js';
import { validators } from '../schemas.js';
import { displaySupportCode } from '../util.js';

export function register(r, svc) {
  r.add('POST', '/api/support/start', async (req, res) => {
    const b = await readJSON(req, validators.supportStart);
    const key = svc.clientKey(req);
    if (!(await svc.limits.supportStarts.take(key))) throw new HttpError(429, 'too many support codes; try again later');
    const name = (b.name || '').trim().slice(0, 100) || 'Windows PC';
    const version = (b.version || '').slice(0, 32);
    const s = await svc.relay.startSupport(name, version, key);
    if (s.error === 'address-full') throw new HttpError(429, 'too many support codes in use from this address');
    if (s.error) throw new HttpError(503, 'too many support codes in use', { 'Retry-After': '60' });
    svc.logger(`support code for "${name}"`);
    json(res, 201, { code: s.code, display: displaySupportCode(s.code), secret: s.secret });
  });
}
