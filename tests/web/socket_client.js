// Connects to a Socket.IO server with the official client, collects every event for a while
// and prints one JSON object: {"connected", "transport" (final), "events": [[name, data]...]}.
//
//   node socket_client.js URL polling|websocket|default SECONDS
//
// With ORIGIN set in the environment, the client presents that Origin (as a page of that site
// would).
const { io } = require('socket.io-client');

const [url, mode, seconds] = process.argv.slice(2);
const transports = { polling: ['polling'], websocket: ['websocket'], default: ['polling', 'websocket'] }[mode];
if (!url || !transports) {
  console.error('usage: socket_client.js URL polling|websocket|default SECONDS');
  process.exit(2);
}

const result = { connected: false, transport: null, upgraded: false, events: [], errors: [] };
const options = { transports, reconnection: false, timeout: 5000 };
if (process.env.ORIGIN) options.extraHeaders = { Origin: process.env.ORIGIN };
const socket = io(url, options);
socket.on('connect', () => {
  result.connected = true;
  result.transport = socket.io.engine.transport.name;
});
socket.io.engine.on('upgrade', () => { result.upgraded = true; });
socket.on('connect_error', (err) => result.errors.push(String(err && err.message)));
socket.onAny((name, data) => result.events.push([name, data]));

setTimeout(() => {
  if (socket.connected) result.transport = socket.io.engine.transport.name;
  socket.disconnect();
  // Leave time for the disconnect packet to reach the server.
  setTimeout(() => {
    process.stdout.write(JSON.stringify(result) + '\n');
    process.exit(0);
  }, 300);
}, Number(seconds || 3) * 1000);
