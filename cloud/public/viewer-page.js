// The service's viewer page: /viewer?device=ID&p=control,clipboard,...&apps=a.exe,b.exe
// or /viewer?support=CODE&p=...
'use strict';
(() => {
  const q = new URLSearchParams(location.search);
  const flags = new Set((q.get('p') || '').split(',').filter(Boolean));
  const perms = {};
  for (const k of ['control', 'clipboard', 'upload', 'download', 'audio', 'system', 'approval']) perms[k] = flags.has(k);
  // No apps= means the whole desktop; apps= is a limit, refused below when it names nothing.
  if (q.has('apps')) perms.apps = (q.get('apps') || '').split(',').map((s) => s.trim()).filter(Boolean);
  const support = q.get('support');
  const target = support ? { support, perms } : { device: q.get('device') || '', perms };
  // A limit to applications that names none is refused here, never taken as the whole desktop.
  const noApps = q.has('apps') && !perms.apps.length;
  const refuse = {
    open: async () => { throw new Error('the limit to applications names no application. Choose one on the dashboard.'); },
    negotiate: async () => {},
    close() {},
  };
  KestrelvaneViewer.mount({
    transport: noApps ? refuse : KestrelvaneViewer.relayTransport(target),
    hint: 'Click&nbsp;<b>Connect</b>&nbsp;to connect to this computer.',
    autoConnect: true,
    clipboard: perms.clipboard,
    cad: true,
    endedHint: 'The session ended.',
    // A wrong or expired support code: back to the code form, which says so.
    onEnded: (reason) => {
      if (!support || (reason !== 'not-found' && reason !== 'too-many-attempts')) return false;
      location.replace('/support?' + new URLSearchParams({ error: reason, code: support }).toString());
      return true;
    },
  });
})();
