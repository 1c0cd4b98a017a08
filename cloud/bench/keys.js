// Device keys of the scale benchmark, made again from a run's secret and the device's number,
// so the processes that play agents need nothing but the two.
import crypto from 'node:crypto';

const PKCS8_ED25519 = Buffer.from('302e020100300506032b657004220420', 'hex');

export function deviceKey(secret, i) {
  const seed = crypto.createHash('sha256').update(`${secret}:${i}`).digest();
  return crypto.createPrivateKey({ key: Buffer.concat([PKCS8_ED25519, seed]), format: 'der', type: 'pkcs8' });
}

export const publicKeyOf = (key) => crypto.createPublicKey(key).export({ format: 'jwk' }).x;
