// Opens N Socket.IO clients (the official client, default transports: polling upgraded to
// WebSocket) to the station for a while and reports how the "audio_data" broadcasts reached
// them: events per client, the spread of one broadcast's arrival over the clients (how long the
// last client waits after the first) and the gaps between events at a client.
//
//   node web_clients.js URL CLIENTS SECONDS
const path = require('path');
const { io } = require(path.join(__dirname, '..', 'tests', 'web', 'node_modules', 'socket.io-client'));

const [url, clientsText, secondsText] = process.argv.slice(2);
const clients = Number(clientsText || 50);
const seconds = Number(secondsText || 60);
const now = () => Number(process.hrtime.bigint()) / 1e6;  // ms

const arrivals = [];  // per client: arrival times (ms)
const sockets = [];
let connected = 0;
let errors = 0;
for (let i = 0; i < clients; i++) {
  const times = [];
  arrivals.push(times);
  const s = io(url, { reconnection: false, timeout: 10000, forceNew: true });
  s.on('connect', () => { connected++; });
  s.on('connect_error', () => { errors++; });
  s.on('audio_data', () => times.push(now()));
  sockets.push(s);
}

function percentile(values, p) {
  if (values.length === 0) return null;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(p / 100 * sorted.length))];
}

setTimeout(() => {
  const transports = sockets.map((s) => (s.connected ? s.io.engine.transport.name : 'none'));
  sockets.forEach((s) => s.disconnect());
  // One broadcast reaches every client within a few ms; broadcasts are 200 ms apart. Group the
  // arrivals by broadcast: an arrival belongs to the broadcast whose first arrival is within 100 ms.
  const all = arrivals.flatMap((times, client) => times.map((t) => [t, client])).sort((a, b) => a[0] - b[0]);
  const spreads = [];
  let groupStart = null;
  for (const [t] of all) {
    if (groupStart === null || t - groupStart > 100) groupStart = t;
    spreads.push(t - groupStart);
  }
  const gaps = arrivals.flatMap((times) => times.slice(1).map((t, i) => t - times[i]));
  const counts = arrivals.map((t) => t.length);
  process.stdout.write(JSON.stringify({
    clients, connected, errors,
    websocket: transports.filter((t) => t === 'websocket').length,
    events_min: Math.min(...counts), events_max: Math.max(...counts),
    spread_ms: { p50: percentile(spreads, 50), p99: percentile(spreads, 99), max: percentile(spreads, 100) },
    gap_ms: { p50: percentile(gaps, 50), p99: percentile(gaps, 99), max: percentile(gaps, 100) },
  }) + '\n');
  setTimeout(() => process.exit(0), 300);
}, seconds * 1000);
