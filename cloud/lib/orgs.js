// Organisations: who may do what. A person has one role in their organisation:
//   owner   everything, including the organisation's settings;
//   admin   members (but not owners or admins), devices, team keys, the activity, live sessions;
//   member  connects to the devices shared with them, without secure desktops;
//   viewer  connects to the devices shared with them to watch only: no control, no files,
//           no clipboard, no secure desktops.
// A member's or viewer's access is every device ('*') or the devices carrying one of a list of
// tags. The relay asks here at every join, and cuts the rights a viewer asks for to the role's.
import { HttpError } from './http.js';

export const ROLES = ['owner', 'admin', 'member', 'viewer'];
const ALL = new Set(ROLES);
const ADMINS = new Set(['owner', 'admin']);

// Every action of the account API and the roles allowed it.
export const ACTIONS = {
  'devices.list': ALL,
  'devices.connect': ALL,
  'devices.rename': ADMINS,
  'devices.remove': ADMINS,
  'devices.tags': ADMINS,
  'devices.link': ADMINS,
  'teamkeys.manage': ADMINS,
  'members.list': ADMINS,
  'members.manage': ADMINS,
  'org.settings': new Set(['owner']),
  'audit.read': ADMINS,
  'sessions.end': ADMINS,
};

export const can = (role, action) => !!ACTIONS[action]?.has(role);

export function must(account, action) {
  if (!can(account.role, action)) throw new HttpError(403, 'Your role in this organisation doesn\'t allow that.');
}

// The rights a role can never have; the rest is what the viewer asks for.
const DENIED = {
  owner: [],
  admin: [],
  member: ['system'],
  viewer: ['control', 'clipboard', 'upload', 'download', 'system'],
};

// The permissions a viewer asked for (as viewerPerms made them), cut to what the role allows.
export function cutPerms(role, perms) {
  const out = { ...perms };
  for (const k of DENIED[role] || DENIED.viewer) out[k] = false;
  return out;
}

// Whether a person reaches a device: admins every one, others by their access.
export function reaches(account, device) {
  if (ADMINS.has(account.role) || account.access === '*') return true;
  const tags = new Set(device.tags || []);
  return Array.isArray(account.access) && account.access.some((t) => tags.has(t));
}

// Who may set whose role: an owner anybody's (to anything); an admin only members' and
// viewers', and only to member or viewer.
export function mayManage(actor, targetRole, newRole = targetRole) {
  if (actor.role === 'owner') return ROLES.includes(newRole);
  if (actor.role !== 'admin') return false;
  const low = (r) => r === 'member' || r === 'viewer';
  return low(targetRole) && low(newRole);
}

// Tags: short names of letters, digits, blanks, "-", "_" and "."; at most 20 on a device and
// 50 in an access list.
const TAG = /^[\p{L}\p{N}][\p{L}\p{N} ._-]{0,31}$/u;
export function cleanTags(list, max = 20) {
  if (!Array.isArray(list)) return null;
  const out = [];
  for (const t of list) {
    const s = typeof t === 'string' ? t.trim() : '';
    if (!TAG.test(s)) return null;
    if (!out.includes(s)) out.push(s);
  }
  return out.length <= max ? out : null;
}
// '*' or a list of tags; null when neither.
export function cleanAccess(access) {
  if (access === '*' || access === undefined) return '*';
  return cleanTags(access, 50);
}

// The device a person may join, or null (unknown, another organisation's, or not shared with
// them: all three look the same).
export async function joinableDevice(store, account, deviceId) {
  const d = await store.orgDevice(deviceId, account.orgId);
  return d && reaches(account, d) ? d : null;
}

// Whether an organisation asks this person for a second factor.
export function needsSecondFactor(org, role) {
  return org?.require2fa === 'all' || (org?.require2fa === 'admins' && ADMINS.has(role));
}
