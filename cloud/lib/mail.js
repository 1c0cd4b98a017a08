// Invitation mails, where the operator has a mail server (--smtp URL); without one the link is
// only shown to whoever invites, to pass on. Sending through nodemailer:
//   smtp://[USER:PASSWORD@]HOST[:PORT][?from=ADDRESS]    STARTTLS when the server offers it, and
//                                                        required whenever a password is sent to
//                                                        another machine than this one
//   smtps://…                                            TLS from the start (port 465)
import { isLoopback } from './util.js';

const TIMEOUT_MS = 10000;
const ADDRESS = /^[^\s@<>"(),;:]{1,64}@[A-Za-z0-9.-]{1,190}$/;

// The URL as it may be shown or logged: without a password.
export const showSmtpUrl = (url) => String(url).replace(/\/\/[^@/]*@/, '//***@');

// Checks the --smtp URL (and the --public-url the mailed links need); returns the transport's options.
export function smtpOptions(url, publicUrl) {
  let u;
  try { u = new URL(url); } catch { throw new Error(`--smtp wants smtp://HOST:PORT or smtps://HOST:PORT, got "${showSmtpUrl(String(url).slice(0, 100))}"`); }
  if (u.protocol !== 'smtp:' && u.protocol !== 'smtps:') throw new Error('--smtp wants smtp://HOST:PORT or smtps://HOST:PORT');
  if (!u.hostname) throw new Error('--smtp needs a host');
  // A mailed link must name the service's real address, never one taken from a request.
  if (!publicUrl) throw new Error('--smtp needs --public-url: the address the mailed links point to');
  const secure = u.protocol === 'smtps:';
  const host = u.hostname.replace(/^\[|\]$/g, '');
  const from = u.searchParams.get('from') || `noreply@${new URL(publicUrl).hostname}`;
  if (!ADDRESS.test(from)) throw new Error('--smtp: from= is not an e-mail address');
  const auth = u.username ? { user: decodeURIComponent(u.username), pass: decodeURIComponent(u.password) } : undefined;
  return {
    host, port: Number(u.port) || (secure ? 465 : 587), secure,
    requireTLS: !secure && !!auth && !isLoopback(host) && host !== 'localhost',
    auth, from,
    connectionTimeout: TIMEOUT_MS, greetingTimeout: TIMEOUT_MS, socketTimeout: TIMEOUT_MS,
  };
}

export class Mailer {
  constructor(url, publicUrl) {
    const { from, ...options } = smtpOptions(url, publicUrl);
    this.from = from;
    this.shown = showSmtpUrl(url);
    this.options = options;
    this.transport = null;  // made at the first mail: a service that never sends one loads no mail modules
  }

  // The invitation: to the invited address, from the service, naming who invited and where.
  async invitation({ to, org, by, role, link }) {
    const plain = (t) => String(t).replace(/[\x00-\x1f\x7f]/g, ' ').slice(0, 200);
    org = plain(org);
    by = plain(by);
    const roleText = { owner: 'an owner', admin: 'an admin', member: 'a member', viewer: 'a viewer (watch only)' }[role] || role;
    if (!this.transport) this.transport = (await import('nodemailer')).default.createTransport(this.options);
    await this.transport.sendMail({
      from: { name: 'Kestrelvane', address: this.from },
      to,
      subject: `Join ${org} on Kestrelvane`,
      text: `${by} invited you to ${org} on Kestrelvane, as ${roleText}.\n\n` +
        `Open this link to choose your password. It works once, for 7 days:\n${link}\n\n` +
        'If you did not expect this invitation, ignore this mail.\n',
    });
  }

  close() { this.transport?.close(); }
}
