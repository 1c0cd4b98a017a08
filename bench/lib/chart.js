// Line charts and histograms as PNG files, drawn as SVG in headless Chromium (which the
// benchmarks run anyway), so no plotting package is needed.
//   await drawChart(browser, 'out.png', { title, xLabel, panels: [{ label, series: [{ name, points: [[x, y], ...], colour? }] }] })
// A panel with bars: true draws each point as a bar barWidth wide (in x units); with grouped: true
// the series' bars stand side by side within that width instead of over each other. xMax fixes
// the x axis (otherwise it is the largest x rounded up).
'use strict';

const COLOURS = ['#2563eb', '#dc2626', '#16a34a', '#9333ea', '#ea580c'];

function esc(s) {
  return String(s).replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);
}

function niceMax(v) {
  if (!(v > 0)) return 1;
  const p = Math.pow(10, Math.floor(Math.log10(v)));
  for (const m of [1, 2, 2.5, 5, 10]) if (m * p >= v) return m * p;
  return 10 * p;
}

// One panel: a box of w × h at (x, y) with its own y axis starting at 0 (or at minY).
function panelSvg(panel, x, y, w, h, xMax, xLabel) {
  const pts = panel.series.flatMap((s) => s.points);
  const yMax = niceMax(Math.max(...pts.map((p) => p[1]), panel.minY || 0) * 1.05);
  const yMin = panel.minY === undefined ? 0 : panel.minY;
  const sx = (v) => x + (v / xMax) * w;
  const sy = (v) => y + h - ((v - yMin) / (yMax - yMin || 1)) * h;
  let out = `<rect x="${x}" y="${y}" width="${w}" height="${h}" fill="#fff" stroke="#999"/>`;
  for (let i = 0; i <= 4; i++) {
    const v = yMin + ((yMax - yMin) * i) / 4;
    out += `<line x1="${x}" x2="${x + w}" y1="${sy(v)}" y2="${sy(v)}" stroke="#eee"/>`;
    out += `<text x="${x - 6}" y="${sy(v) + 4}" text-anchor="end" font-size="11">${+v.toFixed(2)}</text>`;
  }
  for (let i = 0; i <= 5; i++) {
    const v = (xMax * i) / 5;
    out += `<text x="${sx(v)}" y="${y + h + 14}" text-anchor="middle" font-size="11">${+v.toFixed(1)}</text>`;
  }
  out += `<text x="${x + w / 2}" y="${y + h + 30}" text-anchor="middle" font-size="12">${esc(xLabel)}</text>`;
  out += `<text x="${x}" y="${y - 8}" font-size="13" font-weight="bold">${esc(panel.label)}</text>`;
  panel.series.forEach((s, i) => {
    const c = s.colour || COLOURS[i % COLOURS.length];
    if (panel.bars) {
      const full = (w / xMax) * (panel.barWidth || 1);
      const k = panel.grouped ? panel.series.length : 1;
      const bw = Math.max(1, full / k - (k > 1 ? 0.5 : 1));
      const dx = panel.grouped ? (full / k) * i : 0;
      for (const [px, py] of s.points) {
        if (px >= xMax) continue;
        out += `<rect x="${sx(px) + dx}" y="${sy(py)}" width="${bw}" height="${y + h - sy(py)}" fill="${c}" fill-opacity="${panel.grouped ? 0.85 : 0.6}"/>`;
      }
    } else {
      out += `<polyline fill="none" stroke="${c}" stroke-width="1.5" points="${s.points.map(([px, py]) => `${sx(px)},${sy(py)}`).join(' ')}"/>`;
    }
    out += `<text x="${x + w - 8}" y="${y + 16 + 14 * i}" text-anchor="end" font-size="11" fill="${c}">${esc(s.name)}</text>`;
  });
  return out;
}

async function drawChart(browser, file, { title, xLabel, panels, width = 900, xMax: fixedXMax }) {
  const ph = 200, gap = 70, left = 70, top = 50;
  const height = top + panels.length * (ph + gap);
  const xMax = fixedXMax || niceMax(Math.max(...panels.flatMap((p) => p.series.flatMap((s) => s.points.map((q) => q[0])))));
  let svg = `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" font-family="sans-serif">`;
  svg += `<rect width="100%" height="100%" fill="#f8fafc"/><text x="${left}" y="24" font-size="16" font-weight="bold">${esc(title)}</text>`;
  panels.forEach((p, i) => { svg += panelSvg(p, left, top + i * (ph + gap), width - left - 30, ph, xMax, xLabel); });
  svg += '</svg>';
  const page = await browser.context.newPage();
  await page.setViewportSize({ width, height });
  await page.setContent(`<!doctype html><html><body style="margin:0">${svg}</body></html>`);
  await page.screenshot({ path: file, clip: { x: 0, y: 0, width, height } });
  await page.close();
}

module.exports = { drawChart };
