// What /metrics shows, in the Prometheus text format (prom-client), one registry per service:
// devices, support runs and viewers on this instance, sessions started and ended, relayed
// messages and bytes, dropped messages by reason, HTTP answers by status, the bus's round
// trip and messages, and the process's own figures (event-loop delay, memory, handles).
import client from 'prom-client';

export function makeMetrics(svc) {
  const registry = new client.Registry();
  client.collectDefaultMetrics({ register: registry, eventLoopMonitoringPrecision: 10 });
  const m = { registry };
  const gauge = (name, help, collect) => new client.Gauge({ name, help, registers: [registry], collect() { this.set(collect()); } });
  gauge('kv_devices_online', 'Devices connected to this instance', () => svc.relay?.devices.size || 0);
  gauge('kv_support_online', 'Quick-support runs connected to this instance', () => svc.relay?.supports.size || 0);
  gauge('kv_viewers', 'Viewers on this instance joined to an agent (here or on another instance)', () => svc.relay?.viewers.joined || 0);
  gauge('kv_draining', '1 while this instance drains', () => (svc.draining ? 1 : 0));
  m.sessions = new client.Counter({ name: 'kv_sessions_total', help: 'Viewer sessions started and ended on this instance', labelNames: ['event'], registers: [registry] });
  m.relayed = new client.Counter({ name: 'kv_relayed_messages_total', help: 'Messages relayed between viewers and agents', labelNames: ['direction'], registers: [registry] });
  m.relayedBytes = new client.Counter({ name: 'kv_relayed_bytes_total', help: 'Bytes of relayed messages as received', labelNames: ['direction'], registers: [registry] });
  m.dropped = new client.Counter({ name: 'kv_dropped_messages_total', help: 'Messages dropped, by reason', labelNames: ['reason'], registers: [registry] });
  m.http = new client.Counter({ name: 'kv_http_responses_total', help: 'HTTP answers by status', labelNames: ['status'], registers: [registry] });
  m.busMessages = new client.Counter({ name: 'kv_bus_messages_total', help: 'Messages between instances', labelNames: ['direction'], registers: [registry] });
  m.busRoundTrip = new client.Histogram({ name: 'kv_bus_round_trip_seconds', help: 'Round trip of a ping to the bus',
    buckets: [0.0005, 0.001, 0.002, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 1], registers: [registry] });
  for (const s of ['started', 'ended']) m.sessions.inc({ event: s }, 0);
  for (const d of ['to_agent', 'to_viewer']) { m.relayed.inc({ direction: d }, 0); m.relayedBytes.inc({ direction: d }, 0); }
  return m;
}
