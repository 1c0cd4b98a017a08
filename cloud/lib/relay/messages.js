// What goes through the relay, checked and cleaned: permissions, SDP, candidates, application
// lists, end reasons, and the device's Ed25519 signature.
import crypto from 'node:crypto';
import { isObject } from '../util.js';

export const VIEWER_MAX_MESSAGE = 256 << 10;   // an SDP offer is a few KiB
const PERM_FLAGS = ['control', 'clipboard', 'upload', 'download', 'system', 'approval'];

// The reasons a viewer may be given for an end; anything else an agent says reads "ended".
export const END_REASONS = new Set(['declined', 'ended', 'offline', 'busy', 'timeout', 'not-found', 'too-many-attempts',
  'empty-app-limit', 'idle', 'flooding', 'no-answer', 'local', 'replaced', 'removed', 'revoked']);

// The permissions a viewer chose, as the agent reads them: flags that are not true are false,
// unknown keys are dropped. "apps" absent (or null) means the whole desktop; an "apps" that is
// given but names no application is a limit nobody can use: { error: 'empty-app-limit' }.
// "audio" (sound from the computer) defaults to on for a viewer with full rights.
export function viewerPerms(p) {
  const src = isObject(p) ? p : {};
  const perms = {};
  for (const k of PERM_FLAGS) perms[k] = src[k] === true;
  let apps = [];
  if (src.apps !== undefined && src.apps !== null) {
    if (!Array.isArray(src.apps)) return { error: 'empty-app-limit' };
    apps = src.apps.filter((a) => typeof a === 'string' && a.trim() && a.length <= 260).slice(0, 32).map((a) => a.trim());
    if (!apps.length) return { error: 'empty-app-limit' };
  }
  perms.apps = apps;
  const full = perms.control && perms.clipboard && perms.upload && perms.download && !apps.length;
  perms.audio = typeof src.audio === 'boolean' ? src.audio : full;
  return { perms };
}

export function validSdp(sdp, type) {
  return isObject(sdp) && sdp.type === type && typeof sdp.sdp === 'string' && sdp.sdp.length > 0 &&
    sdp.sdp.length <= VIEWER_MAX_MESSAGE;
}

// An RTCIceCandidateInit with nothing else in it.
export function cleanCandidate(c) {
  if (!isObject(c) || typeof c.candidate !== 'string' || c.candidate.length > 4096) return null;
  const out = { candidate: c.candidate };
  if (typeof c.sdpMid === 'string' && c.sdpMid.length <= 64) out.sdpMid = c.sdpMid;
  else if (c.sdpMid === null) out.sdpMid = null;
  if (Number.isInteger(c.sdpMLineIndex) && c.sdpMLineIndex >= 0 && c.sdpMLineIndex < 1024) out.sdpMLineIndex = c.sdpMLineIndex;
  else if (c.sdpMLineIndex === null) out.sdpMLineIndex = null;
  if (typeof c.usernameFragment === 'string' && c.usernameFragment.length <= 256) out.usernameFragment = c.usernameFragment;
  return out;
}

export function cleanApps(apps) {
  if (!Array.isArray(apps)) return [];
  return apps.slice(0, 200).filter(isObject).map((a) => ({
    exe: typeof a.exe === 'string' ? a.exe.slice(0, 260) : '',
    title: typeof a.title === 'string' ? a.title.slice(0, 500) : '',
  })).filter((a) => a.exe);
}

export const endReason = (r) => (typeof r === 'string' && END_REASONS.has(r) ? r : 'ended');

// What an agent may say of an end it made: the answer at the computer, a full hub, and who
// ended a running session (the person at the computer, a newer viewer). Anything else it sends,
// the service's own reasons among them, reads "ended".
const AGENT_END_REASONS = new Set(['declined', 'no-answer', 'busy', 'local', 'replaced']);
export const agentEndReason = (r) => (typeof r === 'string' && AGENT_END_REASONS.has(r) ? r : 'ended');

// A JSON object with a text "t", or null.
export function parse(data, isBinary) {
  if (isBinary) return null;
  try {
    const m = JSON.parse(data.toString('utf8'));
    return isObject(m) && typeof m.t === 'string' ? m : null;
  } catch {
    return null;
  }
}

// Ed25519 signature (URL-safe Base64) over the nonce bytes, against the stored public key.
export function verify(publicKey, nonce, signature) {
  try {
    const key = crypto.createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: publicKey }, format: 'jwk' });
    const sig = Buffer.from(signature, 'base64url');
    return sig.length === 64 && crypto.verify(null, nonce, key, sig);
  } catch {
    return false;
  }
}
