// The self-update files: /download/agent.json names the newest kestrelvane-agent-X.Y.Z.exe in
// the releases folder with its SHA-256 (hashed as a stream, once per file version, off the
// request path's critical section), /download/NAME serves it.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { pipeline } from 'node:stream/promises';
import { HttpError } from '../http.js';

export function register(r, svc) {
  let cache = null;   // { key, promise of the digest }

  async function latest() {
    const dir = svc.cfg.releases;
    if (!dir) return null;
    let names;
    try { names = await fs.promises.readdir(dir); } catch { return null; }
    let best = null;
    for (const n of names.slice(0, 10000)) {
      const m = /^kestrelvane-agent-(\d{1,6})\.(\d{1,6})\.(\d{1,6})\.exe$/.exec(n);
      if (!m) continue;
      const v = m.slice(1).map(Number);
      if (!best || (v[0] - best.v[0] || v[1] - best.v[1] || v[2] - best.v[2]) > 0) best = { name: n, v };
    }
    return best;
  }

  async function digest(file) {
    const h = crypto.createHash('sha256');
    await pipeline(fs.createReadStream(file), h);
    return h.digest('hex');
  }

  r.add('GET', '/download/agent.json', async (req, res) => {
    const rel = await latest();
    if (!rel) throw new HttpError(404, 'no release');
    const file = path.join(svc.cfg.releases, rel.name);
    let st;
    try { st = await fs.promises.stat(file); } catch { throw new HttpError(404, 'no release'); }
    const key = `${rel.name}:${st.size}:${st.mtimeMs}`;
    if (cache?.key !== key) {
      cache = { key, promise: digest(file) };
      cache.promise.catch(() => { cache = null; });
    }
    let sha256;
    try { sha256 = await cache.promise; } catch { throw new HttpError(503, 'the release cannot be read now'); }
    res.writeHead(200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-cache' });
    res.end(JSON.stringify({ version: rel.v.join('.'), url: 'download/' + rel.name, sha256 }) + '\n');
  });

  r.prefix('GET', '/download/', async (req, res, name) => {
    if (!svc.cfg.releases || !/^[A-Za-z0-9][A-Za-z0-9._-]{0,200}$/.test(name)) throw new HttpError(404, 'not found');
    const file = path.join(svc.cfg.releases, name);
    let st;
    try { st = await fs.promises.stat(file); } catch { throw new HttpError(404, 'not found'); }
    if (!st.isFile()) throw new HttpError(404, 'not found');
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': st.size });
    fs.createReadStream(file).on('error', () => res.destroy()).pipe(res);
  });
}
