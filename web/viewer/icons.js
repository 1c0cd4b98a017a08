// The small icon set of the pages: 24-pixel line icons drawn in the text colour, and the logo.
//   KestrelvaneViewer.icon(name) → an <svg> element (aria-hidden)
'use strict';
(() => {
  const PATHS = {
    logo: 'M3 13 12 3l3 7 6 1-9 10-2-6z M12 3v10h9',
    full: 'M4 9V4h5 M20 9V4h-5 M4 15v5h5 M20 15v5h-5',
    exitFull: 'M9 4v5H4 M15 4v5h5 M9 20v-5H4 M15 20v-5h5',
    files: 'M3 6h6l2 2h10v11H3z',
    file: 'M6 3h8l4 4v14H6z M14 3v4h4',
    clipboard: 'M9 3h6v3H9z M8 5H5v16h14V5h-3',
    keys: 'M3 7h18v11H3z M7 11h1 M11 11h1 M15 11h1 M7 15h10',
    display: 'M3 4h18v12H3z M8 20h8 M12 16v4',
    stats: 'M4 20V11 M10 20V5 M16 20v-6 M2 20h20',
    quality: 'M4 7h10 M18 7h2 M4 17h4 M12 17h8 M16 5v4 M10 15v4',
    fit: 'M4 14v6h6 M20 10V4h-6 M14 10l6-6 M10 14l-6 6',
    more: 'M5 12h.5 M12 12h.5 M19 12h.5',
    power: 'M12 3v8 M6.3 6.3a8 8 0 1 0 11.4 0',
    eye: 'M2 12s4-7 10-7 10 7 10 7-4 7-10 7S2 12 2 12z M12 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6z',
    up: 'M12 19V5 M5 12l7-7 7 7',
    down: 'M12 5v14 M5 12l7 7 7-7',
    folderUp: 'M3 6h6l2 2h10v11H3z M12 17v-6 M9 13l3-3 3 3',
    close: 'M6 6l12 12 M18 6 6 18',
    signout: 'M15 4h4v16h-4 M10 8l-4 4 4 4 M6 12h10',
    plus: 'M12 5v14 M5 12h14',
    edit: 'M4 20h4L19 9l-4-4L4 16z',
    trash: 'M4 7h16 M9 7V4h6v3 M6 7l1 13h10l1-13',
    connect: 'M5 12h12 M13 6l6 6-6 6',
    sound: 'M4 9h4l5-4v14l-5-4H4z M16 9a4 4 0 0 1 0 6 M19 6a8 8 0 0 1 0 12',
    muted: 'M4 9h4l5-4v14l-5-4H4z M16 9l5 6 M21 9l-5 6',
  };
  const NS = 'http://www.w3.org/2000/svg';
  function icon(name) {
    const svg = document.createElementNS(NS, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('aria-hidden', 'true');
    svg.setAttribute('focusable', 'false');
    svg.setAttribute('class', 'kv-icon' + (name === 'logo' ? ' kv-logo' : ''));
    const p = document.createElementNS(NS, 'path');
    p.setAttribute('d', PATHS[name] || '');
    svg.append(p);
    return svg;
  }
  // Puts icons before the text of every element with a data-icon attribute below root.
  function decorate(root) {
    for (const e of (root || document).querySelectorAll('[data-icon]')) {
      if (e.querySelector(':scope > svg.kv-icon')) continue;
      e.prepend(icon(e.dataset.icon));
    }
  }
  window.KestrelvaneViewer = window.KestrelvaneViewer || {};
  window.KestrelvaneViewer.icon = icon;
  window.KestrelvaneViewer.decorate = decorate;
})();
