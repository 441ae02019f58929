// Recordings page: the audio files of received pages, newest first, with a player and a download
// link for each. The tone set and the time of the page are read back from the file name
// (hlv.recording); other files of the folder are listed only on request.
'use strict';

(() => {
  const { el, $ } = hlv;
  const PAGE_SIZE = 100;

  let files = [];       // every entry of the recordings folder, described
  let shown = PAGE_SIZE;

  // A recording described by its name, with the text the search looks in.
  function describe(name) {
    const f = hlv.recording(name);
    const date = f.date;
    f.when = date ? `${date.toLocaleDateString()} ${date.toLocaleTimeString()}` : '';
    const iso = date ? `${y4(date)}-${p2(date.getMonth() + 1)}-${p2(date.getDate())} ${p2(date.getHours())}:${p2(date.getMinutes())}` : '';
    f.haystack = [name, f.description || '', f.when, iso].join('\n').toLowerCase();
    return f;
  }
  const p2 = (n) => String(n).padStart(2, '0');
  const y4 = (d) => String(d.getFullYear()).padStart(4, '0');

  // Newest first by the time in the name; names without a time after those, by name descending.
  function compare(a, b) {
    if (a.date && b.date) return (b.date - a.date) || (a.name < b.name ? 1 : a.name > b.name ? -1 : 0);
    if (a.date) return -1;
    if (b.date) return 1;
    return a.name < b.name ? 1 : a.name > b.name ? -1 : 0;
  }

  const audioUrl = (name) => '/audio/' + encodeURIComponent(name);

  function typeLabel(f) {
    if (f.temporary) return 'Temporary';
    if (f.playable) return f.ext.toUpperCase();
    return f.ext ? f.ext.toUpperCase() : 'File';
  }

  function row(f) {
    const title = f.description || f.name;
    if (!f.playable) {
      return el('tr', { class: 'rec-other', title: f.name },
        el('td', { class: 'rec-when' }, f.date ? f.date.toLocaleTimeString() : '—'),
        el('td', { class: 'rec-desc' }, el('span', { class: 'rec-name' }, f.name)),
        el('td', { class: 'rec-type' }, el('span', { class: 'badge' }, typeLabel(f))),
        el('td', { class: 'rec-listen muted small', colspan: '2' },
          f.temporary ? 'Recording in progress – not playable yet' : 'Not an audio recording'));
    }
    return el('tr', { dataset: { name: f.name } },
      el('td', { class: 'rec-when', title: f.when || null },
        f.date ? f.date.toLocaleTimeString() : el('span', { class: 'muted' }, 'Unknown time')),
      el('td', { class: 'rec-desc' },
        el('span', { class: 'rec-title' }, title),
        f.description ? el('span', { class: 'rec-name muted small' }, f.name) : null),
      el('td', { class: 'rec-type' }, el('span', { class: 'badge ' + f.ext }, typeLabel(f))),
      el('td', { class: 'rec-listen' },
        el('audio', { controls: true, preload: 'none', src: audioUrl(f.name), 'aria-label': `Play ${title}` })),
      el('td', { class: 'rec-download' },
        el('a', { class: 'button', href: audioUrl(f.name), download: f.name, title: `Download ${f.name}` }, 'Download')));
  }

  function dayRow(date) {
    const text = date ? date.toLocaleDateString(undefined, { weekday: 'long', year: 'numeric', month: 'long', day: 'numeric' })
      : 'Other names';
    return el('tr', { class: 'rec-day' }, el('th', { colspan: '5', scope: 'colgroup' }, text));
  }

  function filtered() {
    const text = $('#search').value.trim().toLowerCase();
    const toneSet = $('#toneset').value;
    const showOther = $('#show-other').checked;
    return files.filter((f) => (showOther || f.playable) &&
      (!toneSet || f.description === toneSet) &&
      (!text || text.split(/\s+/).every((word) => f.haystack.includes(word))));
  }

  function render() {
    const list = filtered();
    const recordings = files.filter((f) => f.playable).length;
    const others = files.length - recordings;
    $('#count').textContent = recordings === 1 ? '(1 recording)' : `(${recordings} recordings)`;
    $('#show-other-text').textContent = others ? `Show other files (${others})` : 'Show other files';

    const tbody = $('#rows');
    const rows = [];
    let lastDay = undefined;
    for (const f of list.slice(0, shown)) {
      const day = f.date ? f.date.toDateString() : null;
      if (day !== lastDay) { rows.push(dayRow(f.date)); lastDay = day; }
      rows.push(row(f));
    }
    tbody.replaceChildren(...rows);

    const empty = $('#empty');
    $('#recordings').classList.toggle('hidden', list.length === 0);
    empty.classList.toggle('hidden', list.length > 0);
    if (list.length === 0) {
      if (recordings === 0) {
        const parts = [el('strong', {}, 'No recordings yet.'), ' ',
          'When a page is received, its recording appears here.'];
        if (others && !$('#show-other').checked) {
          parts.push(el('span', { class: 'muted' }, ` (${others} other file${others === 1 ? '' : 's'} hidden.)`));
        }
        empty.replaceChildren(...parts);
      } else {
        empty.replaceChildren(el('strong', {}, 'No recordings match.'), ' ',
          el('button', { type: 'button', onclick: clearFilters }, 'Clear search'));
      }
    }
    const rest = list.length - Math.min(shown, list.length);
    $('#more-row').classList.toggle('hidden', rest <= 0);
    $('#more-text').textContent = rest > 0 ? `${rest} older not shown` : '';
  }

  function clearFilters() {
    $('#search').value = '';
    $('#toneset').value = '';
    shown = PAGE_SIZE;
    render();
  }

  function fillToneSets() {
    const select = $('#toneset');
    const current = select.value;
    const counts = new Map();
    for (const f of files) if (f.description) counts.set(f.description, (counts.get(f.description) || 0) + 1);
    const names = [...counts.keys()].sort((a, b) => a.localeCompare(b));
    select.replaceChildren(el('option', { value: '' }, 'All tone sets'),
      ...names.map((n) => el('option', { value: n }, `${n} (${counts.get(n)})`)));
    select.value = names.includes(current) ? current : '';
  }

  async function load() {
    const notice = $('#notice');
    const button = $('#refresh');
    button.disabled = true;
    try {
      let names = await hlv.api('/api/audio_files');
      // The list comes as JSON text inside a JSON string.
      if (typeof names === 'string') names = JSON.parse(names);
      if (!Array.isArray(names)) throw new Error('unexpected answer');
      files = names.filter((n) => typeof n === 'string').map(describe).sort(compare);
      notice.classList.add('hidden');
      fillToneSets();
      render();
    } catch (err) {
      notice.textContent = `Could not load the list of recordings: ${err.message}`;
      notice.classList.remove('hidden');
    } finally {
      button.disabled = false;
    }
  }

  // One player at a time.
  document.addEventListener('play', (event) => {
    for (const audio of document.querySelectorAll('audio')) if (audio !== event.target) audio.pause();
  }, true);
  document.addEventListener('error', (event) => {
    if (event.target instanceof HTMLAudioElement) {
      hlv.toast(`Cannot play ${decodeURIComponent(event.target.src.split('/audio/')[1] || '')}: the file is missing or unreadable.`, 'error');
    }
  }, true);

  let searchTimer = null;
  $('#search').addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => { shown = PAGE_SIZE; render(); }, 150);
  });
  $('#toneset').addEventListener('change', () => { shown = PAGE_SIZE; render(); });
  $('#show-other').addEventListener('change', render);
  $('#refresh').addEventListener('click', load);
  $('#more').addEventListener('click', () => { shown += PAGE_SIZE; render(); });

  hlv.topbar('listAudio.html');
  load();
})();
