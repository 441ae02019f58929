// Shared helpers of the Halvora pages: the top bar, JSON requests, DOM building and messages.
// Text from the station (descriptions, log lines, file names) is always set as text, never as HTML.
'use strict';

const hlv = (() => {
  const PAGES = [
    ['index.html', 'Live'],
    ['editTones.html', 'Tone sets'],
    ['editConfig.html', 'Settings'],
    ['listAudio.html', 'Recordings'],
    ['showLog.html', 'Logs'],
    ['adminMessage.html', 'Message'],
    ['outputs.html', 'Outputs'],
    ['FFTtest.html', 'Tuning'],
  ];

  // el('div', {class: 'x', onclick: f}, 'text', childNode, ...)
  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(attrs || {})) {
      if (value === undefined || value === null || value === false) continue;
      if (key.startsWith('on') && typeof value === 'function') node.addEventListener(key.slice(2), value);
      else if (key === 'class') node.className = value;
      else if (key === 'dataset') Object.assign(node.dataset, value);
      else if (key in node && typeof value !== 'string') node[key] = value;
      else node.setAttribute(key, value === true ? '' : value);
    }
    for (const child of children.flat()) {
      if (child === undefined || child === null || child === false) continue;
      node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
  }

  function $(selector, root) { return (root || document).querySelector(selector); }

  class RequestError extends Error {
    constructor(status, body) {
      // The station's own reason ("message") says more than the generic status text ("error").
      super(typeof body === 'string' ? body : (body && (body.message || body.error)) || `HTTP ${status}`);
      this.status = status;
      this.body = body;
    }
  }

  // One JSON request; resolves with the decoded answer, rejects with RequestError on a non-2xx answer.
  async function api(path, options) {
    const opts = Object.assign({ headers: {} }, options || {});
    if (opts.json !== undefined) {
      opts.method = opts.method || 'POST';
      opts.headers['Content-Type'] = 'application/json';
      opts.body = JSON.stringify(opts.json);
      delete opts.json;
    }
    const response = await fetch(path, opts);
    const text = await response.text();
    let body = text;
    try { body = JSON.parse(text); } catch (e) { /* not JSON: keep the text */ }
    if (response.status === 401 && body && body.error === 'Login required') {
      // The session ended (logout elsewhere, expiry, restart): log in again and come back here.
      location.href = '/login.html?next=' + encodeURIComponent(location.pathname + location.search);
    }
    if (!response.ok) throw new RequestError(response.status, body);
    return body;
  }
  const post = (path, json) => api(path, { method: 'POST', json: json === undefined ? {} : json });

  function toast(message, kind) {
    let box = document.getElementById('toast');
    if (!box) { box = el('div', { id: 'toast', role: 'status', 'aria-live': 'polite' }); document.body.append(box); }
    const item = el('div', { class: 'toast ' + (kind || '') }, message);
    box.append(item);
    setTimeout(() => item.remove(), kind === 'error' ? 8000 : 4000);
  }

  // Fills <header id="topbar"> with the brand, the page links and the connection dot.
  function topbar(current) {
    const header = document.getElementById('topbar');
    if (!header) return;
    header.className = 'topbar';
    header.replaceChildren(
      el('span', { class: 'brand' }, el('span', { class: 'mark' }, '◉ '), 'Halvora'),
      el('span', { class: 'instance', id: 'instance' }),
      el('nav', {}, PAGES.map(([href, name]) =>
        el('a', { href, class: href === current ? 'active' : null }, name))),
      // The live-connection dot appears only on pages that hold a live connection.
      el('span', { class: 'conn hidden', id: 'conn' }, el('span', { class: 'dot', id: 'conn-dot' }), el('span', { id: 'conn-text' }, '')));
    watchFaults();
    api('/api/version').then((v) => {
      const parts = [v.version ? 'v' + v.version : '', v.instance_id || ''].filter(Boolean);
      $('#instance').textContent = parts.join(' · ');
      if (v.instance_id) document.title = `${document.title} – ${v.instance_id}`;
    }).catch(() => {});
    // Opened from another computer: a link to end the session.
    api('/api/login_status').then((s) => {
      if (!s.remote || !s.logged_in) return;
      header.append(el('a', { href: '/login.html', class: 'logout', id: 'logout', onclick: (event) => {
        event.preventDefault();
        post('/api/logout').catch(() => {}).then(() => { location.href = '/login.html'; });
      } }, 'Log out'));
    }).catch(() => {});
  }

  // The station's standing configuration faults (values of its files it cannot use, a file it
  // cannot read): a banner at the top of every page until the files are mended. Read with the
  // top bar, every 15 s, and at once when a live connection announces a change.
  const FAULTS_POLL_MS = 15000;
  let faultsShown = null;  // the banner texts shown, to leave an unchanged banner alone
  let faultsTimer = null;

  function faultPage(fault) {
    if (fault.source === 'tones.cfg') return ['editTones.html', 'Tone sets'];
    if (fault.subject === 'audio_threshold' || /^(input|output)_device_/.test(fault.subject || '')) return ['index.html', 'Live'];
    return ['editConfig.html', 'Settings'];
  }

  function showFaults(faults) {
    const list = (Array.isArray(faults) ? faults : []).filter((f) => f && typeof f.banner === 'string');
    const texts = JSON.stringify(list.map((f) => f.banner));
    if (texts === faultsShown) return;
    faultsShown = texts;
    let box = document.getElementById('station-faults');
    if (!list.length) {
      if (box) box.remove();
      return;
    }
    const main = document.querySelector('main');
    if (!main) return;
    if (!box) {
      box = el('div', { id: 'station-faults', class: 'notice error station-faults', role: 'alert' });
      main.prepend(box);
    }
    box.replaceChildren(
      el('strong', {}, list.length === 1 ? 'Configuration fault' : `${list.length} configuration faults`),
      ' (shown until the file is mended):',
      el('ul', {}, list.map((f) => {
        const [href, name] = faultPage(f);
        return el('li', {}, el('span', { class: 'fault-text' }, f.banner), ' ', el('a', { href }, name));
      })));
  }

  function loadFaults() {
    if (document.hidden) return;
    api('/api/station_faults').then((answer) => showFaults(answer && answer.faults)).catch(() => {});
  }

  function watchFaults() {
    loadFaults();
    if (!faultsTimer) faultsTimer = setInterval(loadFaults, FAULTS_POLL_MS);
  }

  function connection(state) {
    const dot = $('#conn-dot'); const text = $('#conn-text');
    if (!dot) return;
    $('#conn').classList.remove('hidden');
    dot.className = 'dot ' + (state === 'live' ? 'live' : state === 'down' ? 'down' : '');
    text.textContent = state === 'live' ? 'live' : state === 'down' ? 'disconnected' : 'connecting…';
  }

  // A Socket.IO connection that shows its state in the top bar.
  function live() {
    const socket = io({ reconnectionDelayMax: 5000 });
    connection('connecting');
    socket.on('connect', () => connection('live'));
    socket.on('disconnect', () => connection('down'));
    socket.on('connect_error', () => connection('down'));
    socket.on('station_faults', (d) => showFaults(d && d.faults));
    return socket;
  }

  function formatBytes(n) {
    if (n < 1024) return `${n} B`;
    if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
    return `${(n / 1024 / 1024).toFixed(1)} MiB`;
  }
  function formatTime(seconds) {
    return new Date(seconds * 1000).toLocaleString();
  }

  return { el, $, api, post, toast, topbar, live, connection, formatBytes, formatTime, RequestError };
})();

// Added for the Recordings and Message pages: what a recording's file name tells.
// Recordings are named "<tone set, blanks as _>_YYYY_MM_DD_HH_MM_SS.mp3" (or .wav); the temporary
// files of a recording still being made begin with "temp_recording_". date and description are
// null when the name does not follow that rule; playable is true for finished MP3 and WAV files.
hlv.recording = (name) => {
  const dot = name.lastIndexOf('.');
  const ext = dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
  const temporary = name.startsWith('temp_recording_');
  const playable = !temporary && (ext === 'mp3' || ext === 'wav');
  let date = null;
  let description = null;
  const m = /^(.+)_(\d{4})_(\d{2})_(\d{2})_(\d{2})_(\d{2})_(\d{2})\.(mp3|wav)$/i.exec(name);
  if (m) {
    const [y, mo, d, h, mi, s] = m.slice(2, 8).map(Number);
    const t = new Date(y, mo - 1, d, h, mi, s);
    // (The hour is not compared: a time in a daylight-saving gap moves by an hour but still counts.)
    if (t.getFullYear() === y && t.getMonth() === mo - 1 && t.getDate() === d && h < 24 && mi < 60 && s < 60) {
      date = t;
      if (!temporary) description = m[1].replace(/_/g, ' ');
    }
  }
  return { name, ext, temporary, playable, date, description };
};
