// The service's viewer page: /viewer?device=ID&p=control,clipboard,...&apps=a.exe,b.exe
// or /viewer?support=CODE&p=...
'use strict';
(() => {
  const q = new URLSearchParams(location.search);
  const flags = new Set((q.get('p') || '').split(',').filter(Boolean));
  const perms = {};
  for (const k of ['control', 'clipboard', 'upload', 'download', 'system', 'approval']) perms[k] = flags.has(k);
  perms.apps = (q.get('apps') || '').split(',').map((s) => s.trim()).filter(Boolean);
  const target = q.get('support') ? { support: q.get('support'), perms } : { device: q.get('device') || '', perms };
  KestrelvaneViewer.mount({
    transport: KestrelvaneViewer.relayTransport(target),
    hint: 'Click&nbsp;<b>Connect</b>&nbsp;to connect to this computer.',
    autoConnect: true,
    clipboard: perms.clipboard,
    cad: true,
  });
})();
