// Tuning page: the frequency estimates of the last 30 seconds against the windows of the
// configured tone sets (frequency ± tolerance), how far the last estimate is from every tone,
// and the tone_offset that would centre the tone just heard.
'use strict';

(() => {
  const { el, $ } = hlv;
  hlv.topbar('FFTtest.html');

  const WINDOW_SECONDS = 30;
  const CAPACITY = 200;            // about 5 events a second: 40 s
  const BURST_GAP_SECONDS = 1.0;   // a pause longer than this starts a new tone
  const BURST_SPREAD = 0.03;       // estimates within 3 % of each other belong to one tone
  const BURST_KEPT = 40;
  const LOG_FULL_SCALE = Math.log10(32768);
  const levelScale = (level) => (level <= 0 ? 0 : Math.min(100, Math.max(0, 100 * Math.log10(level) / LOG_FULL_SCALE)));

  const state = {
    sets: [],
    tones: [],            // [{set, label, frequency, tolerance, cells}] one per table row with a frequency
    lines: [],
    auto: false,
    threshold: null,
    toneOffset: null,
    lastEstimate: null,
    lastEstimateAt: 0,
    burst: [],
    zoom: 'all',
  };

  const formatHz = (f) => `${Number.isInteger(f) ? f : f.toFixed(1)} Hz`;
  const signed = (v, digits) => `${v > 0 ? '+' : v < 0 ? '−' : '±'}${Math.abs(v).toFixed(digits)}`;
  const inWindow = (estimate, tone) => Math.abs(1 - estimate / tone.frequency) < tone.tolerance;

  // ---------------------------------------------------------------------------------------------
  // Chart: every estimate as a point, green inside a tone set's window, orange outside.

  const data = new liveChart.Rolling(CAPACITY, 3);   // time, estimate inside a window, estimate outside
  const [times, inside, outside] = data.columns;
  const chartBox = $('#tuning-chart');
  let colours = liveChart.colours();
  let chart = null;
  const chartHeight = () => (window.innerWidth < 600 ? 260 : 340);

  function visibleRange(u) {
    let lo = Infinity;
    let hi = -Infinity;
    const start = u.scales.x.min;
    for (let i = 0; i < times.length; i++) {
      if (start !== undefined && times[i] < start) continue;
      const v = inside[i] !== null ? inside[i] : outside[i];
      if (v === null) continue;
      lo = Math.min(lo, v); hi = Math.max(hi, v);
    }
    return [lo, hi];
  }

  function frequencyRange(u) {
    let lo = Infinity;
    let hi = -Infinity;
    if (state.zoom === 'signal' && state.lastEstimate) {
      const centre = state.burst.length ? median(state.burst.map((b) => b.f)) : state.lastEstimate;
      return [centre * 0.94, centre * 1.06];
    }
    for (const line of state.lines) {
      lo = Math.min(lo, line.frequency * (1 - line.tolerance));
      hi = Math.max(hi, line.frequency * (1 + line.tolerance));
    }
    const [dataLo, dataHi] = visibleRange(u);
    lo = Math.min(lo, dataLo); hi = Math.max(hi, dataHi);
    if (!Number.isFinite(lo)) return [250, 3550];
    const pad = Math.max(30, (hi - lo) * 0.06);
    return [Math.max(0, lo - pad), hi + pad];
  }

  function buildChart() {
    if (chart) chart.destroy();
    chartBox.replaceChildren();
    colours = liveChart.colours();
    const points = (fill) => ({ show: true, size: 7, fill, stroke: fill, width: 1 });
    chart = new uPlot({
      width: sizing.width(),
      height: chartHeight(),
      legend: { show: false },
      cursor: { drag: { x: false, y: false }, points: { show: false } },
      scales: { x: { time: true, range: liveChart.timeRange(WINDOW_SECONDS) }, y: { range: frequencyRange } },
      axes: [liveChart.timeAxis(colours), liveChart.axis(colours, { label: 'Hz', labelSize: 14, size: 56 })],
      series: [{},
        { label: 'In a window', stroke: colours.level, paths: () => null, points: points(colours.level) },
        { label: 'Outside', stroke: colours.outside, paths: () => null, points: points(colours.outside) }],
      hooks: { drawClear: [(u) => liveChart.drawToneBands(u, state.lines, colours)] },
    }, [times, inside, outside], chartBox);
  }

  const sizing = liveChart.followWidth(chartBox, () => (chart ? [{ chart, height: chartHeight }] : []));
  const redraw = liveChart.scheduler(() => chart.setData([times, inside, outside]));
  buildChart();
  if (window.matchMedia) {
    window.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => { buildChart(); redraw(); });
  }
  $('#tuning-zoom').addEventListener('change', (e) => { state.zoom = e.target.value; redraw(); });

  // ---------------------------------------------------------------------------------------------
  // Tone-set table

  function buildTable() {
    const rows = [];
    state.tones = [];
    for (const set of state.sets) {
      const tolerance = `± ${(set.tolerance * 100).toFixed(1)} %`;
      if (set.kind === 'five') {
        rows.push(el('tr', { class: 'fivetone' },
          el('td', {}, set.description),
          el('td', {}, 'Five-tone'),
          el('td', { colspan: 5 }, `code ${set.code || '—'}: no fixed frequency`)));
        continue;
      }
      if (!set.tones.length) {
        rows.push(el('tr', { class: 'fivetone' }, el('td', {}, set.description), el('td', { colspan: 6 }, 'no frequency set')));
        continue;
      }
      set.tones.forEach((tone, i) => {
        const cells = {
          hz: el('td', { class: 'num' }, '—'),
          pct: el('td', { class: 'num wide-only' }, '—'),
          match: el('td', {}, '—'),
        };
        const lo = tone.frequency * (1 - set.tolerance);
        const hi = tone.frequency * (1 + set.tolerance);
        const row = el('tr', { dataset: { frequency: String(tone.frequency) } },
          i === 0 ? el('td', { rowspan: set.tones.length }, set.description) : null,
          el('td', {}, set.kind === 'long' ? 'Long' : tone.label),
          el('td', { class: 'num' }, formatHz(tone.frequency)),
          el('td', { class: 'num wide-only', title: tolerance }, `${lo.toFixed(0)}–${hi.toFixed(0)}`),
          cells.hz, cells.pct, cells.match);
        state.tones.push({ set, label: tone.label, frequency: tone.frequency, tolerance: set.tolerance, row, cells });
        rows.push(row);
      });
    }
    $('#tone-rows').replaceChildren(...rows);
    const empty = $('#tone-empty');
    empty.classList.toggle('hidden', state.sets.length > 0);
    empty.replaceChildren('No tone sets are configured yet. Add them on the ', el('a', { href: 'editTones.html' }, 'Tone sets'), ' page.');
    $('#tone-count').textContent = state.sets.length ? `${state.sets.length} set${state.sets.length === 1 ? '' : 's'}` : '';
  }

  function nearestTone(estimate) {
    let best = null;
    for (const tone of state.tones) {
      const off = Math.abs(estimate / tone.frequency - 1);
      if (!best || off < best.off) best = { tone, off };
    }
    return best && best.tone;
  }

  function showEstimateAgainstTones(estimate) {
    const nearest = nearestTone(estimate);
    for (const tone of state.tones) {
      const diff = estimate - tone.frequency;
      const pct = (estimate / tone.frequency - 1) * 100;
      const hit = inWindow(estimate, tone);
      tone.cells.hz.replaceChildren(signed(diff, 1), el('span', { class: 'wide-only' }, ' Hz'));
      tone.cells.pct.textContent = `${signed(pct, 2)} %`;
      tone.cells.match.replaceChildren(hit ? '✓' : '✗', el('span', { class: 'wide-only' }, hit ? ' inside' : ' outside'));
      tone.cells.match.className = hit ? 'inside' : 'outside';
      tone.row.classList.toggle('inside', hit);
      tone.row.classList.toggle('nearest', tone === nearest);
    }
    const offsetOut = $('#nearest-offset');
    const nameOut = $('#nearest-name');
    if (!nearest) { offsetOut.textContent = '—'; nameOut.textContent = 'no tone sets'; return; }
    const pct = (estimate / nearest.frequency - 1) * 100;
    offsetOut.textContent = `${signed(pct, 2)} %`;
    const hit = inWindow(estimate, nearest);
    const label = nearest.set.kind === 'long' ? '' : ` ${nearest.label}`;
    nameOut.textContent = `${nearest.set.description}${label} (${formatHz(nearest.frequency)}) · ${hit ? 'inside' : 'outside'} ± ${(nearest.tolerance * 100).toFixed(1)} %`;
    nameOut.className = 'sub ' + (hit ? 'inside' : 'outside');
  }

  // ---------------------------------------------------------------------------------------------
  // Tone offset: the median of the tone now (or last) heard against the closest configured tone.

  function median(values) {
    const sorted = values.slice().sort((a, b) => a - b);
    const mid = sorted.length >> 1;
    return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
  }

  function showOffset() {
    if (!state.burst.length) return;
    const heard = median(state.burst.map((b) => b.f));
    $('#tone-heard').textContent = `${formatHz(heard)} (${state.burst.length} estimate${state.burst.length === 1 ? '' : 's'})`;
    const target = nearestTone(heard);
    const suggested = $('#suggested-offset');
    if (!target || Math.abs(heard / target.frequency - 1) > 0.1) {
      $('#offset-target').textContent = target ? 'none within 10 %' : 'no tone sets';
      suggested.textContent = '—';
      return;
    }
    const label = target.set.kind === 'long' ? '' : ` ${target.label}`;
    $('#offset-target').textContent = `${target.set.description}${label}: ${formatHz(target.frequency)} (${signed((heard / target.frequency - 1) * 100, 2)} %)`;
    if (state.toneOffset === null) { suggested.textContent = '—'; return; }
    // Estimates carry the factor (1 + tone_offset); the offset that puts this tone on its centre:
    const offset = (target.frequency / heard) * (1 + state.toneOffset) - 1;
    suggested.textContent = offset.toFixed(4);
  }

  function addToBurst(estimate, now) {
    const last = state.burst[state.burst.length - 1];
    if (last && (now - last.t > BURST_GAP_SECONDS || Math.abs(estimate / last.f - 1) > BURST_SPREAD)) state.burst = [];
    state.burst.push({ f: estimate, t: now });
    if (state.burst.length > BURST_KEPT) state.burst.shift();
  }

  // ---------------------------------------------------------------------------------------------
  // Level and squelch

  function showLevel(level) {
    $('#level').textContent = String(level);
    let above = null;
    if (state.threshold !== null) above = state.auto ? levelScale(level) > state.threshold : level > state.threshold;
    $('#level-readout').classList.toggle('above', above === true);
    $('#signal-state').textContent = above === null ? '' : above ? 'above squelch: analysed' : 'below squelch: no estimate';
  }

  function showThreshold() {
    $('#threshold').textContent = state.threshold === null ? '…' : String(Math.round(state.threshold));
    $('#threshold-unit').textContent = state.auto ? '/ 100' : '';
    $('#threshold-mode').textContent = state.auto ? 'automatic' : 'fixed';
  }

  async function loadSquelch() {
    const answer = await hlv.api('/api/squelch_level');
    state.auto = Array.isArray(answer) && answer[5] === 'True';
    const value = Number(Array.isArray(answer) ? answer[0] : NaN);
    state.threshold = Number.isFinite(value) && (!state.auto || value <= 100) ? value : null;
    showThreshold();
  }

  async function loadToneOffset() {
    let config = await hlv.api('/api/config_json');
    if (typeof config === 'string') config = JSON.parse(config);
    const section = (config && config.Section1) || {};
    const key = Object.keys(section).find((k) => k.toLowerCase() === 'tone_offset');
    const value = key === undefined ? 0 : Number(section[key]);
    state.toneOffset = Number.isFinite(value) ? value : 0;
    $('#current-offset').textContent = state.toneOffset.toFixed(4);
    showOffset();
  }

  function showAge() {
    if (!state.lastEstimate) return;
    const age = Date.now() / 1000 - state.lastEstimateAt;
    $('#last-estimate-age').textContent = age < 1 ? 'now' : age < 120 ? `${Math.round(age)} s ago` : new Date(state.lastEstimateAt * 1000).toLocaleTimeString();
  }

  // ---------------------------------------------------------------------------------------------
  // Live events and start-up

  const socket = hlv.live();
  socket.on('audio_data', (d) => {
    const estimate = Number(d && d.frequency) || 0;
    const level = Math.max(0, Math.round(Number(d && d.audio_level) || 0));
    const now = Date.now() / 1000;
    showLevel(level);
    if (estimate > 0) {
      const hit = state.tones.some((tone) => inWindow(estimate, tone));
      data.push(now, hit ? estimate : null, hit ? null : estimate);
      state.lastEstimate = estimate;
      state.lastEstimateAt = now;
      $('#last-estimate').textContent = estimate.toFixed(1);
      addToBurst(estimate, now);
      showEstimateAgainstTones(estimate);
      showOffset();
    } else {
      data.push(now, null, null);
    }
    showAge();
    redraw();
  });
  socket.on('update_auto_threshold', (d) => {
    const t = Number(d && d.threshold);
    if (state.auto && Number.isFinite(t)) { state.threshold = t; showThreshold(); }
  });
  socket.on('connect', () => { loadSquelch().catch(() => {}); });

  toneSets.load().then((sets) => {
    state.sets = sets;
    state.lines = toneSets.lines(sets);
    buildTable();
    if (state.lastEstimate) showEstimateAgainstTones(state.lastEstimate);
    showOffset();
    redraw();
  }).catch((e) => hlv.toast(`The tone sets could not be read: ${e.message}`, 'error'));
  loadToneOffset().catch(() => { $('#current-offset').textContent = 'unknown'; });
  setInterval(() => { loadSquelch().catch(() => {}); }, 15000);
})();
