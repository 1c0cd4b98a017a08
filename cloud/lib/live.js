// Who is on now: the viewer sessions of every organisation, for the dashboard's live view and
// an admin's "end session". Each session is kept by the instance whose viewer socket it is
// (that instance writes its audit records too). Alone, that is all there is; with a bus, each
// instance also writes its sessions into one Redis hash per organisation, so a dashboard on
// any instance sees them all and an "end" reaches the instance that holds the viewer.
export class LiveSessions {
  constructor(svc) {
    this.svc = svc;
    this.local = new Map();   // sid -> Viewer of this instance (with its audit info)
  }

  get bus() { return this.svc.bus || null; }

  // What the dashboard shows of one session.
  entry(v) {
    const i = v.info;
    return { sid: v.sid, deviceId: i.device.id, deviceName: i.device.name, email: i.email, since: new Date(i.started).toISOString(),
      rights: i.granted, answer: v.question };
  }

  put(v) {
    if (!this.bus) return;
    this.bus.putSession(v.info.orgId, v.sid, this.entry(v)).catch((e) => this.svc.logger(`bus: can't note a session: ${e.message}`));
  }

  // A viewer joined (its info is set): listed from now on.
  add(v) {
    this.local.set(v.sid, v);
    this.put(v);
  }

  // What the computer answered changed.
  update(v) { if (this.local.get(v.sid) === v) this.put(v); }

  remove(v) {
    if (this.local.get(v.sid) !== v) return;
    this.local.delete(v.sid);
    this.bus?.dropSession(v.info.orgId, v.sid).catch(() => { /* read lazily: gone with its instance or its key */ });
  }

  // The organisation's live sessions on devices (support runs are not listed), on every instance.
  async list(orgId) {
    if (this.bus) return (await this.bus.sessions(orgId)).filter((s) => s && typeof s.sid === 'string' && s.deviceId);
    const out = [];
    for (const v of this.local.values()) if (v.info.orgId === orgId && v.info.device.id) out.push(this.entry(v));
    return out;
  }

  // Ends one session of the organisation (`by`: who, for the audit trail); true when it ran.
  // The agent hears "viewer-leave" and ends it as it always does.
  async end(orgId, sid, by) {
    if (this.endHere(orgId, sid, by)) return true;
    if (!this.bus) return false;
    const s = (await this.bus.sessions(orgId)).find((x) => x.sid === sid);
    if (!s || !s.instance || s.instance === this.bus.instance) return false;
    const r = await this.svc.relay.remote.request(s.instance, { type: 'end-session', orgId, sid, by: String(by).slice(0, 320) });
    return !!r?.ok;
  }

  endHere(orgId, sid, by) {
    const v = this.local.get(sid);
    if (!v || v.info.orgId !== orgId) return false;
    v.endedBy = by;
    v.leave('ended');
    return true;
  }

  // Ends every session of one person (removed, or their role or access changed).
  async endOf(orgId, email, by) {
    const sids = (await this.list(orgId).catch(() => [])).filter((s) => s.email === email).map((s) => s.sid);
    for (const v of this.local.values()) if (v.info.orgId === orgId && v.info.email === email && !sids.includes(v.sid)) sids.push(v.sid);
    await Promise.all(sids.map((sid) => this.end(orgId, sid, by).catch(() => false)));
  }
}
