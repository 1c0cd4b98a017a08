// HTTP plumbing the routes share: errors as values of a status, JSON in and out, the request's
// path, cookies.
import { isObject } from './util.js';
import { StoreUnavailable, StoreConflict } from './store/index.js';

export const MAX_BODY = 64 << 10;

export class HttpError extends Error {
  constructor(status, message, headers = {}) { super(message); this.status = status; this.headers = headers; }
}

// The status and text a failure is answered with; 500 only for what no check foresaw.
export function failure(e) {
  if (e instanceof HttpError) return e;
  if (e instanceof StoreUnavailable) {
    return new HttpError(503, 'The service can\'t store that right now. Try again in a minute.', { 'Retry-After': '30' });
  }
  if (e instanceof StoreConflict) return new HttpError(409, e.message);
  return null;
}

export function json(res, status, body, headers = {}) {
  res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store', ...headers });
  res.end(JSON.stringify(body) + '\n');
}

export function redirect(res, to) {
  res.writeHead(303, { Location: to, 'Cache-Control': 'no-store' });
  res.end();
}

// The request's path and query, or null when the target is not a path. Agents append their
// paths to the server URL as it stands, so a server URL configured with a final slash gives
// "//api/..."; repeated slashes count as one.
export function requestURL(req) {
  const raw = String(req.url || '');
  if (!raw.startsWith('/') || raw.length > 8192) return null;
  const q = raw.indexOf('?');
  const p = (q < 0 ? raw : raw.slice(0, q)).replace(/\/{2,}/g, '/');
  if (p.includes('\\')) return null;
  try {
    const url = new URL(p + (q < 0 ? '' : raw.slice(q)), 'http://x');
    return url.host === 'x' ? url : null;
  } catch {
    return null;
  }
}

export function cookies(req) {
  const out = Object.create(null);
  for (const part of String(req.headers.cookie || '').split(';')) {
    const i = part.indexOf('=');
    if (i > 0) out[part.slice(0, i).trim()] = part.slice(i + 1).trim();
  }
  return out;
}

// One JSON object of at most MAX_BODY bytes, checked by `validate` (an ajv function) when given.
export function readJSON(req, validate) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    let done = false;
    const fail = (e) => { if (!done) { done = true; reject(e); } };
    req.on('data', (c) => {
      if (done) return;
      size += c.length;
      if (size > MAX_BODY) {
        fail(new HttpError(413, 'request body too large'));
        req.resume();
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => {
      if (done) return;
      let v;
      try { v = JSON.parse(Buffer.concat(chunks).toString('utf8')); } catch { return fail(new HttpError(400, 'expected a JSON object')); }
      if (!isObject(v)) return fail(new HttpError(400, 'expected a JSON object'));
      if (validate && !validate(v)) return fail(new HttpError(400, describe(validate.errors)));
      done = true;
      resolve(v);
    });
    req.on('error', fail);
    req.on('aborted', () => fail(new HttpError(400, 'request aborted')));
  });
}

export function describe(errors) {
  const e = errors?.[0];
  if (!e) return 'bad request';
  const where = e.instancePath ? e.instancePath.slice(1).replace(/\//g, '.') : (e.params?.missingProperty || 'body');
  return `${where}: ${e.message}`.slice(0, 200);
}
