// The shapes of everything strangers send: HTTP bodies and relay messages, checked before use.
// Unknown members of a body are ignored (agents of later versions may send more); members of
// the wrong type, over-long texts and deep values are refused.
import Ajv from 'ajv';

const ajv = new Ajv({ allErrors: false, strict: true, allowUnionTypes: true });
const text = (max, min = 0) => ({ type: 'string', maxLength: max, minLength: min });
const body = (properties, required = []) => ({ type: 'object', properties, required });
// A member's devices: every one ('*') or those with one of these tags.
const access = { anyOf: [{ const: '*' }, { type: 'array', maxItems: 100, items: text(100) }] };

export const SCHEMAS = {
  deviceCode: body({ publicKey: text(100), name: text(1000), platform: text(100), os: text(1000), deployKey: text(200) }, ['publicKey']),
  deviceToken: body({ deviceCode: text(200, 1) }, ['deviceCode']),
  supportStart: body({ name: text(1000), version: text(100) }),
  signIn: body({ email: text(320), password: text(1024) }, ['email', 'password']),
  empty: { type: 'object' },
  deviceId: body({ id: text(100, 1) }, ['id']),
  rename: body({ id: text(100, 1), name: text(1000) }, ['id', 'name']),
  linkCheck: body({ code: text(64) }, ['code']),
  link: body({ code: text(64), accept: { type: 'boolean' }, name: text(1000) }, ['code']),
  teamKeyCreate: body({ name: text(1000) }, ['name']),
  deviceTags: body({ id: text(100, 1), tags: { type: 'array', maxItems: 100, items: text(100) } }, ['id', 'tags']),
  invite: body({ email: text(320, 3), role: text(20), access: access }, ['email', 'role']),
  member: body({ id: text(100, 1), role: text(20), access: access }, ['id', 'role']),
  orgSettings: body({ name: text(200), require2fa: { enum: ['off', 'admins', 'all'] } }),
  acceptInvite: body({ token: text(200, 1), password: text(1024) }, ['token', 'password']),
  secondFactor: body({ code: text(20), recovery: text(40) }),
  totpBegin: body({ password: text(1024), code: text(20) }),
  totpConfirm: body({ pending: text(400, 1), code: text(20, 1) }, ['pending', 'code']),
  passwordOnly: body({ password: text(1024) }, ['password']),
  passwordChange: body({ current: text(1024), password: text(1024) }, ['current', 'password']),
  sid: body({ sid: text(100, 1) }, ['sid']),
  // Viewers.
  join: body({ t: { const: 'join' }, device: text(100), support: text(32), perms: { type: ['object', 'null'] } }, ['t']),
  offer: body({ t: { const: 'offer' }, sdp: body({ type: { const: 'offer' }, sdp: text(256 << 10, 1) }, ['type', 'sdp']) }, ['t', 'sdp']),
  ice: body({ t: { const: 'ice' }, candidate: { type: 'object' } }, ['t', 'candidate']),
  leave: body({ t: { const: 'leave' } }, ['t']),
};

// Each compiled at its first use: compiling them all took half of a start's time, and most
// starts (a command, a short-lived instance) need few of them.
export const validators = {};
for (const [k, schema] of Object.entries(SCHEMAS)) {
  let compiled = null;
  Object.defineProperty(validators, k, { enumerable: true, get: () => (compiled ??= ajv.compile(schema)) });
}
