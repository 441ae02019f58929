// Connects to a Socket.IO server with the official client, collects every event for a while
// and prints one JSON object: {"connected", "transport" (final), "events": [[name, data]...],
// "disconnect": the reason when the server ended the connection}. A connection the server ends
// ends the run at once.
//
//   node socket_client.js URL polling|websocket|default SECONDS
//
// With ORIGIN set in the environment, the client presents that Origin (as a page of that site
// would); with COOKIE, that Cookie header (a logged-in browser on another computer).
const { io } = require('socket.io-client');

const [url, mode, seconds] = process.argv.slice(2);
const transports = { polling: ['polling'], websocket: ['websocket'], default: ['polling', 'websocket'] }[mode];
if (!url || !transports) {
  console.error('usage: socket_client.js URL polling|websocket|default SECONDS');
  process.exit(2);
}

const result = { connected: false, transport: null, upgraded: false, events: [], errors: [], disconnect: null };
const options = { transports, reconnection: false, timeout: 5000, extraHeaders: {} };
if (process.env.ORIGIN) options.extraHeaders.Origin = process.env.ORIGIN;
if (process.env.COOKIE) options.extraHeaders.Cookie = process.env.COOKIE;
const socket = io(url, options);

function finish() {
  process.stdout.write(JSON.stringify(result) + '\n');
  process.exit(0);
}
socket.on('connect', () => {
  result.connected = true;
  result.transport = socket.io.engine.transport.name;
});
socket.io.engine.on('upgrade', () => { result.upgraded = true; });
socket.on('connect_error', (err) => result.errors.push(String(err && err.message)));
socket.onAny((name, data) => result.events.push([name, data]));
socket.on('disconnect', (reason) => {
  if (reason === 'io client disconnect') return;
  result.disconnect = reason;
  finish();
});

setTimeout(() => {
  if (socket.connected) result.transport = socket.io.engine.transport.name;
  socket.disconnect();
  // Leave time for the disconnect packet to reach the server.
  setTimeout(finish, 300);
}, Number(seconds || 3) * 1000);
