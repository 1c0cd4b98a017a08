// For the operator and the load balancer: /healthz (200 "ready" only while the store and the
// bus answer and the instance is not draining; 503 otherwise) and /metrics (Prometheus text
// format; loopback and the --metrics-allow addresses only, as it tells how busy the service is;
// behind a balancer give it with --trust-proxy, or the balancer's clients read as loopback).
import { HttpError, json } from '../http.js';
import { isLoopback } from '../util.js';
import { trusted, clientAddress } from '../limits.js';

export function register(r, svc) {
  r.add('GET', '/healthz', async (req, res) => {
    const h = await svc.health();
    json(res, h.ok ? 200 : 503, { status: h.status, instance: svc.bus?.instance || null });
  });
  r.add('GET', '/metrics', async (req, res) => {
    // The client as the limits see it: through a trusted balancer, the address it names.
    const client = clientAddress(req.socket.remoteAddress, req.headers['x-forwarded-for'], svc.proxies);
    if (!isLoopback(client) && !trusted(svc.metricsAllow, client)) throw new HttpError(403, 'metrics are not public');
    const text = await svc.metrics.registry.metrics();
    res.writeHead(200, { 'Content-Type': svc.metrics.registry.contentType, 'Cache-Control': 'no-store' });
    res.end(text);
  });
}
