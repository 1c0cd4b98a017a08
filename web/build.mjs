// Makes the LAN viewer page, web/index.html, from web/lan.html with the shared viewer files of
// web/viewer/ inlined: the agent embeds that one file, and the service serves the same files.
//   node web/build.mjs            write web/index.html
//   node web/build.mjs --check    exit 1 when web/index.html is not what the sources give
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const WEB = path.dirname(fileURLToPath(import.meta.url));
export const PAGE = path.join(WEB, 'index.html');

export function buildLanPage() {
  const read = (rel) => {
    if (!/^viewer\/[a-z0-9-]+\.(js|css)$/.test(rel)) throw new Error(`lan.html: unexpected reference ${rel}`);
    return fs.readFileSync(path.join(WEB, rel), 'utf8').trimEnd();
  };
  let html = fs.readFileSync(path.join(WEB, 'lan.html'), 'utf8');
  html = html.replace(/<link rel="stylesheet" href="([^"]+)">/g, (_, rel) => `<style>\n${read(rel)}\n</style>`);
  html = html.replace(/<script src="([^"]+)"><\/script>/g,
    (_, rel) => `<script>\n${read(rel).replace(/<\/script/gi, '<\\/script')}\n</script>`);
  return html.replace('<!doctype html>\n',
    '<!doctype html>\n<!-- Made from web/lan.html and web/viewer/ by web/build.mjs; edit those, then run it. -->\n');
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const html = buildLanPage();
  if (process.argv.includes('--check')) {
    const same = fs.existsSync(PAGE) && fs.readFileSync(PAGE, 'utf8') === html;
    if (!same) console.error('web/index.html is out of date: run node web/build.mjs');
    process.exit(same ? 0 : 1);
  }
  fs.writeFileSync(PAGE, html);
  console.log(`web/index.html: ${Buffer.byteLength(html)} bytes`);
}
