// The pages (sign-in, dashboard, viewer, support), their scripts and styles, and the shared
// viewer's modules. Every HTML page goes out with the page headers; the pages behind a
// session redirect to the sign-in page first.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { HttpError, redirect } from '../http.js';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const PUBLIC_DIR = path.join(HERE, '..', '..', 'public');
const WEB_DIR = path.join(HERE, '..', '..', '..', 'web', 'viewer');

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.svg': 'image/svg+xml' };
export const PAGE_HEADERS = {
  'Content-Security-Policy': "default-src 'self'; img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'",
  'X-Frame-Options': 'DENY',
  'X-Content-Type-Options': 'nosniff',
  'Referrer-Policy': 'no-referrer',
  'Cache-Control': 'no-store',
};

// Where the sign-in page may send people afterwards: a path of this site only.
export function safeNext(next) {
  if (typeof next !== 'string' || next.length > 2000) return false;
  return /^\/(?![/\\])/.test(next) && !/[\x00-\x20\x7f\\]/.test(next);
}

async function file(res, dir, name, headers = {}) {
  if (!/^[a-z0-9][a-z0-9._-]*\.(html|js|css|svg)$/.test(name)) throw new HttpError(404, 'not found');
  let body;
  try { body = await fs.promises.readFile(path.join(dir, name)); } catch { throw new HttpError(404, 'not found'); }
  res.writeHead(200, { 'Content-Type': TYPES[path.extname(name)], 'X-Content-Type-Options': 'nosniff', 'Cache-Control': 'no-cache', ...headers });
  res.end(body);
}

export function register(r, svc) {
  const page = (res, name) => file(res, PUBLIC_DIR, name, PAGE_HEADERS);
  r.add('GET', '/', (req, res) => redirect(res, '/dashboard'));
  r.add('GET', '/signin', (req, res, rest, url) => {
    if (url.searchParams.has('next') && !safeNext(url.searchParams.get('next'))) return redirect(res, '/signin');
    return page(res, 'signin.html');
  });
  for (const p of ['/dashboard', '/viewer', '/support', '/activity', '/members', '/account']) {
    r.add('GET', p, async (req, res, rest, url) => {
      const a = await svc.session(req);
      // A person whose organisation requires a second factor sets it up before anything else.
      if (a?.stage === 'setup') return p === '/account' ? page(res, 'account.html') : redirect(res, '/account');
      if (a?.stage !== 'full') return redirect(res, '/signin?next=' + encodeURIComponent(p + url.search));
      return page(res, p.slice(1) + '.html');
    });
  }
  // An invitation's link (its token after the #, so it is never sent in a request line).
  r.add('GET', '/invite', (req, res) => page(res, 'invite.html'));
  // Scripts, styles and images; pages only through their own routes above.
  r.prefix('GET', '/static/', (req, res, name) => {
    if (name.endsWith('.html')) throw new HttpError(404, 'not found');
    return file(res, PUBLIC_DIR, name);
  });
  r.prefix('GET', '/web/', (req, res, name) => {
    if (name.endsWith('.html')) throw new HttpError(404, 'not found');
    return file(res, WEB_DIR, name);
  });
}
