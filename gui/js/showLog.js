// Logs page: the log files of the station, one of them shown with a level filter, a search and,
// for the active log, a follow mode that reads it again every few seconds.
// A log can be several MB: it is split into lines once, and only the tail of the matching lines
// is put into the page (more on request).
'use strict';

(() => {
  const { el, $ } = hlv;
  const ACTIVE_LOG = 'Halvora.log';
  const LEVELS = ['DEBUG', 'INFO', 'WARNING', 'ERROR', 'CRITICAL'];
  const TAIL = 2000;            // lines put into the page at first, and per "show earlier"
  const FOLLOW_SECONDS = 3;
  // "2025-03-09 14:07:03 - Halvora - INFO - file.cpp:12 - text"
  const LINE_LEVEL = /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(?:[.,]\d+)? - .*? - (DEBUG|INFO|WARNING|ERROR|CRITICAL) - /;
  // The answers of the active-log route when it has no log text to give (all with status 200).
  const LOG_DATA_ERRORS = [/^No log file handler found$/, /^Log file not found$/, /^Error reading log file: /];

  const view = $('#view');
  const levelsOn = new Set(LEVELS);
  const counts = Object.fromEntries(LEVELS.map((l) => [l, 0]));

  let files = [];
  let current = null;       // name of the file shown
  let text = '';            // its whole text as last read
  let lines = [];           // [{text, level, lower}]
  let limit = TAIL;
  let rendered = 0;         // matching lines currently in the page
  let matching = 0;         // matching lines in the file
  let followTimer = null;
  let loadSeq = 0;

  // ---- parsing ------------------------------------------------------------------------------

  // Lines without a level of their own (continuations, traces) take the level of the line before.
  function parse(chunk, level) {
    const parts = chunk.split('\n');
    if (parts.length && parts[parts.length - 1] === '') parts.pop();
    const out = new Array(parts.length);
    for (let i = 0; i < parts.length; i++) {
      let line = parts[i];
      if (line.endsWith('\r')) line = line.slice(0, -1);
      const m = LINE_LEVEL.exec(line);
      if (m) level = m[1];
      if (level) counts[level]++;
      out[i] = { text: line, level, lower: null };
    }
    return out;
  }

  function resetCounts() { for (const l of LEVELS) counts[l] = 0; }

  // ---- rendering ----------------------------------------------------------------------------

  function matcher() {
    const needle = $('#search').value.trim().toLowerCase();
    return (line) => {
      if (line.level && !levelsOn.has(line.level)) return false;
      if (!needle) return true;
      if (line.lower === null) line.lower = line.text.toLowerCase();
      return line.lower.includes(needle);
    };
  }

  function lineNode(line, needle) {
    const node = el('div', { class: 'log-line' + (line.level ? ' lvl-' + line.level.toLowerCase() : '') });
    if (!needle) { node.textContent = line.text || '\u00a0'; return node; }
    const lower = line.lower || line.text.toLowerCase();
    let at = 0;
    for (let hit = lower.indexOf(needle); hit !== -1; hit = lower.indexOf(needle, at)) {
      if (hit > at) node.append(line.text.slice(at, hit));
      node.append(el('mark', {}, line.text.slice(hit, hit + needle.length)));
      at = hit + needle.length;
    }
    if (at < line.text.length) node.append(line.text.slice(at));
    return node;
  }

  const atBottom = () => view.scrollTop + view.clientHeight >= view.scrollHeight - 24;
  const toBottom = () => { view.scrollTop = view.scrollHeight; };

  function render(keepBottom) {
    const test = matcher();
    const needle = $('#search').value.trim().toLowerCase();
    const hits = [];
    for (const line of lines) if (test(line)) hits.push(line);
    matching = hits.length;
    const tail = hits.slice(Math.max(0, hits.length - limit));
    rendered = tail.length;
    const fragment = document.createDocumentFragment();
    if (hits.length > tail.length) {
      fragment.append(el('div', { class: 'log-earlier' },
        el('button', { type: 'button', onclick: showEarlier },
          `Show ${Math.min(TAIL, hits.length - tail.length).toLocaleString()} earlier lines`),
        el('span', { class: 'muted small' }, ` ${(hits.length - tail.length).toLocaleString()} earlier lines not shown`)));
    }
    for (const line of tail) fragment.append(lineNode(line, needle));
    if (!tail.length && current) {
      fragment.append(el('div', { class: 'log-empty muted' },
        lines.length ? 'No lines match the filter.' : 'This log file is empty.'));
    }
    view.replaceChildren(fragment);
    if (keepBottom) toBottom();
    summary();
    levelChips();
  }

  // New lines at the end of the followed log: added to the page without rebuilding it.
  function append(newLines) {
    const stick = atBottom();
    const test = matcher();
    const needle = $('#search').value.trim().toLowerCase();
    const empty = view.querySelector('.log-empty');
    let added = 0;
    for (const line of newLines) {
      if (!test(line)) continue;
      if (empty && !added) empty.remove();
      view.append(lineNode(line, needle));
      added++;
    }
    matching += added;
    rendered += added;
    // Keep the page to its limit: drop the oldest lines shown.
    let extra = rendered - limit;
    if (extra > 0) {
      while (extra-- > 0) {
        const first = view.querySelector('.log-line');
        if (!first) break;
        first.remove();
        rendered--;
      }
      const earlier = view.querySelector('.log-earlier');
      if (earlier) earlier.remove();
      view.prepend(el('div', { class: 'log-earlier' },
        el('button', { type: 'button', onclick: showEarlier }, 'Show earlier lines'),
        el('span', { class: 'muted small' }, ` ${(matching - rendered).toLocaleString()} earlier lines not shown`)));
    }
    if (stick) toBottom();
    summary();
    levelChips();
  }

  function showEarlier() {
    const fromBottom = view.scrollHeight - view.scrollTop;
    limit += TAIL;
    render(false);
    view.scrollTop = view.scrollHeight - fromBottom;
  }

  function summary() {
    if (!current) { $('#summary').textContent = ''; return; }
    const total = lines.length.toLocaleString();
    const filtered = matching !== lines.length;
    let s = filtered ? `${matching.toLocaleString()} of ${total} lines match` : `${total} lines`;
    if (rendered < matching) s += `, the last ${rendered.toLocaleString()} shown`;
    if ($('#follow').checked && current === ACTIVE_LOG) s += ` · following, updated ${new Date().toLocaleTimeString()}`;
    $('#summary').textContent = s;
  }

  function levelChips() {
    for (const level of LEVELS) {
      const count = document.getElementById('count-' + level);
      if (count) count.textContent = counts[level].toLocaleString();
    }
  }

  function buildLevelFilter() {
    const box = $('#levels');
    for (const level of LEVELS) {
      const input = el('input', { type: 'checkbox', checked: true, value: level,
        onchange: (e) => { if (e.target.checked) levelsOn.add(level); else levelsOn.delete(level); limit = TAIL; render(true); } });
      box.append(el('label', { class: 'chip lvl-' + level.toLowerCase(), title: `Show ${level} lines` },
        input, ` ${level} `, el('span', { class: 'chip-count', id: 'count-' + level }, '0')));
    }
  }

  // ---- the list of files --------------------------------------------------------------------

  function renderFiles() {
    const tbody = $('#files');
    tbody.replaceChildren(...files.map((f) => el('tr', { class: f.name === current ? 'selected' : null },
      el('td', {}, el('a', { href: '#file=' + encodeURIComponent(f.name), 'aria-current': f.name === current ? 'true' : null },
        f.name), f.name === ACTIVE_LOG ? el('span', { class: 'badge active-log', title: 'The log the station writes now' }, 'active') : null),
      el('td', { class: 'num' }, hlv.formatBytes(f.size)),
      el('td', {}, hlv.formatTime(f.modified)))));
    $('#no-files').classList.toggle('hidden', files.length > 0);
  }

  async function loadFiles() {
    const notice = $('#list-notice');
    try {
      const list = await hlv.api('/api/log_files');
      if (!Array.isArray(list)) throw new Error('unexpected answer');
      files = list.slice().sort((a, b) => b.modified - a.modified);
      notice.classList.add('hidden');
    } catch (err) {
      notice.textContent = `Could not list the log files: ${err.message}`;
      notice.classList.remove('hidden');
    }
    renderFiles();
  }

  // ---- one file -----------------------------------------------------------------------------

  function showError(message) {
    const notice = $('#view-notice');
    notice.textContent = message;
    notice.classList.toggle('hidden', !message);
  }

  function fileInfo() {
    const f = files.find((x) => x.name === current);
    $('#file-info').textContent = f ? `${hlv.formatBytes(f.size)} · modified ${hlv.formatTime(f.modified)}` : '';
  }

  async function open(name) {
    const seq = ++loadSeq;
    stopFollow();
    current = name;
    limit = TAIL;
    $('#file-title').textContent = name;
    const download = $('#download');
    download.href = '/api/log_file_download?name=' + encodeURIComponent(name);
    download.setAttribute('download', name);
    download.classList.remove('hidden');
    $('#reload').disabled = false;
    const follow = $('#follow');
    // Only the active log grows; the other files are finished.
    follow.disabled = name !== ACTIVE_LOG;
    follow.parentElement.classList.toggle('hidden', name !== ACTIVE_LOG);
    renderFiles();
    fileInfo();
    showError('');
    view.replaceChildren(el('div', { class: 'log-empty muted' }, 'Loading…'));
    try {
      const answer = await hlv.api('/api/log_file?name=' + encodeURIComponent(name));
      if (seq !== loadSeq) return;
      setText(typeof answer === 'string' ? answer : JSON.stringify(answer));
      render(true);
    } catch (err) {
      if (seq !== loadSeq) return;
      text = ''; lines = []; resetCounts();
      view.replaceChildren();
      showError(`Cannot show ${name}: ${err.message}`);
      matching = rendered = 0;
      $('#summary').textContent = '';
      levelChips();
      if (err.status === 404) loadFiles();
      return;
    }
    if (follow.checked && !follow.disabled) startFollow();
  }

  function setText(newText) {
    text = newText;
    resetCounts();
    lines = parse(text, null);
  }

  // Reads the active log again; only what was added since the last read is parsed and shown.
  async function poll() {
    followTimer = null;
    if (current !== ACTIVE_LOG || !$('#follow').checked) return;
    const seq = loadSeq;
    if (!document.hidden) {
      try {
        const answer = await hlv.api('/api/log_data');
        if (seq !== loadSeq || current !== ACTIVE_LOG) return;
        if (typeof answer !== 'string') throw new Error('unexpected answer');
        if (LOG_DATA_ERRORS.some((re) => re.test(answer))) {
          showError(answer);
        } else {
          showError('');
          update(answer);
        }
      } catch (err) {
        if (seq !== loadSeq) return;
        showError(`Could not read the active log: ${err.message}`);
      }
    }
    if ($('#follow').checked && current === ACTIVE_LOG && seq === loadSeq) {
      followTimer = setTimeout(poll, FOLLOW_SECONDS * 1000);
    }
  }

  function update(newText) {
    const complete = text === '' || text.endsWith('\n');
    if (complete && newText.length >= text.length && newText.startsWith(text)) {
      const added = newText.slice(text.length);
      text = newText;
      if (added) {
        const last = lines.length ? lines[lines.length - 1].level : null;
        const newLines = parse(added, last);
        for (const line of newLines) lines.push(line);
        append(newLines);
      } else {
        summary();
      }
    } else {
      // The log was rotated or its last line was still being written: read it whole.
      const stick = atBottom();
      setText(newText);
      render(stick);
    }
  }

  function startFollow() {
    stopFollow();
    followTimer = setTimeout(poll, 0);
  }
  function stopFollow() {
    if (followTimer) clearTimeout(followTimer);
    followTimer = null;
  }

  // ---- wiring -------------------------------------------------------------------------------

  function fromHash() {
    const m = /^#file=(.+)$/.exec(location.hash);
    if (!m) return null;
    try { return decodeURIComponent(m[1]); } catch (e) { return null; }
  }

  buildLevelFilter();
  let searchTimer = null;
  $('#search').addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => { limit = TAIL; render(true); }, 200);
  });
  $('#follow').checked = localStorage.getItem('hlv.log.follow') === '1';
  $('#follow').addEventListener('change', (e) => {
    localStorage.setItem('hlv.log.follow', e.target.checked ? '1' : '0');
    if (e.target.checked && current === ACTIVE_LOG) { toBottom(); startFollow(); } else { stopFollow(); summary(); }
  });
  $('#reload').addEventListener('click', () => { if (current) { loadFiles(); open(current); } });
  $('#reload-list').addEventListener('click', loadFiles);
  window.addEventListener('hashchange', () => { const name = fromHash(); if (name && name !== current) open(name); });

  hlv.topbar('showLog.html');
  loadFiles().then(() => {
    const wanted = fromHash() || (files.some((f) => f.name === ACTIVE_LOG) ? ACTIVE_LOG : files[0] && files[0].name);
    if (wanted) open(wanted);
    else $('#summary').textContent = '';
  });
})();
