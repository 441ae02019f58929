// Live page: what the station hears now (frequency, level, squelch), the last minute as a chart
// against the tone sets, the squelch and device controls, status lines, active alerts and the
// five-tone display.
'use strict';

(() => {
  const { el, $ } = hlv;
  hlv.topbar('index.html');

  const WINDOW_SECONDS = 60;
  const CAPACITY = 400;               // "audio_data" comes about 5 times a second: 80 s
  const STATUS_LINES_KEPT = 300;
  const ALERT_POLL_MS = 3000;
  const NETWORK_POLL_MS = 2000;
  const SLIDER_DEFAULT_MAX = 10000;   // the usual squelch range; larger values widen the slider
  const LEVEL_MAX = 32767;
  const NETWORK_INPUTS = ['UDP Audio Input', 'RTP via UDP'];
  const LOG_FULL_SCALE = Math.log10(32768);
  // A route this version of Halvora does not have: 404, or 405 for a POST to a path only served by GET.
  const missingRoute = (e) => e instanceof hlv.RequestError && (e.status === 404 || e.status === 405);

  // The block level on the 0..100 scale that the automatic threshold uses.
  const levelScale = (level) => (level <= 0 ? 0 : Math.min(100, Math.max(0, 100 * Math.log10(level) / LOG_FULL_SCALE)));

  const state = {
    auto: false,
    threshold: null,        // sample units in fixed mode, 0..100 in automatic mode; null while unknown
    lastLevel: null,
    lastFrequency: 0,
    lines: [],              // tone-set lines on the frequency axis
    alertsActive: false,
    alertMessage: '',
    selectedInput: null,
    selectedOutput: null,
    deviceBusy: false,
    switchRoutes: true,     // false once the device routes answered 404 (not in this version)
    refreshRoute: true,
    networkRoutes: true,
    squelchEditing: false,  // the slider is being dragged or a value is on its way
    stopped: false,
  };

  // ---------------------------------------------------------------------------------------------
  // Charts: frequency above, level below; both over the same rolling minute.

  const data = new liveChart.Rolling(CAPACITY, 4);   // time, frequency (null when quiet), level, level as plotted
  const [times, frequencies, levels, plottedLevels] = data.columns;
  const chartBox = $('#chart');
  let colours = liveChart.colours();
  let frequencyChart = null;
  let levelChart = null;

  const compact = () => window.innerWidth < 600;
  const frequencyHeight = () => (compact() ? 190 : 240);
  const levelHeight = () => (compact() ? 130 : 160);
  const plottedLevel = (level) => (state.auto ? levelScale(level) : Math.max(1, level));

  function frequencyRange(u, min, max) {
    let lo = Infinity;
    let hi = -Infinity;
    for (const line of state.lines) {
      lo = Math.min(lo, line.frequency * (1 - line.tolerance));
      hi = Math.max(hi, line.frequency * (1 + line.tolerance));
    }
    if (min !== null && min !== undefined) { lo = Math.min(lo, min); hi = Math.max(hi, max); }
    if (!Number.isFinite(lo)) return [250, 3550];
    const pad = Math.max(40, (hi - lo) * 0.08);
    return [Math.max(0, Math.floor((lo - pad) / 10) * 10), Math.ceil((hi + pad) / 10) * 10];
  }

  function makeFrequencyChart(width) {
    return new uPlot({
      width,
      height: frequencyHeight(),
      legend: { show: false },
      cursor: { sync: { key: 'live' }, drag: { x: false, y: false }, points: { show: false } },
      scales: { x: { time: true, range: liveChart.timeRange(WINDOW_SECONDS) }, y: { range: frequencyRange } },
      axes: [liveChart.timeAxis(colours, false),
        liveChart.axis(colours, { label: 'Hz', labelSize: 14, size: 52 })],
      series: [{}, {
        label: 'Frequency', stroke: colours.frequency, width: 2, spanGaps: false,
        points: { show: true, size: 4, fill: colours.frequency },
      }],
      hooks: { drawClear: [(u) => liveChart.drawToneBands(u, state.lines, colours)] },
    }, [times, frequencies], chartBox);
  }

  function levelAxisValues(u, splits) {
    if (state.auto) return splits.map((v) => String(v));
    // Decades only on the logarithmic sample axis.
    return splits.map((v) => {
      const e = Math.log10(v);
      return Math.abs(e - Math.round(e)) < 1e-9 ? (v >= 1000 ? `${v / 1000}k` : String(v)) : '';
    });
  }

  function makeLevelChart(width) {
    const y = state.auto ? { range: [0, 100] } : { distr: 3, log: 10, range: [1, 32768] };
    return new uPlot({
      width,
      height: levelHeight(),
      legend: { show: false },
      cursor: { sync: { key: 'live' }, drag: { x: false, y: false }, points: { show: false } },
      scales: { x: { time: true, range: liveChart.timeRange(WINDOW_SECONDS) }, y },
      axes: [liveChart.timeAxis(colours),
        liveChart.axis(colours, Object.assign({ label: state.auto ? 'level 0–100' : 'level', labelSize: 14, size: 52, values: levelAxisValues },
          state.auto ? {} : { splits: () => [1, 10, 100, 1000, 10000] }))],
      series: [{}, { label: 'Level', stroke: colours.level, width: 1.5, fill: colours.levelFill, points: { show: false } }],
      hooks: {
        draw: [(u) => {
          if (state.threshold === null) return;
          const shown = state.auto ? state.threshold : Math.max(1, state.threshold);
          liveChart.drawLevelLine(u, shown, colours.squelch, `squelch ${formatThreshold()}`);
        }],
      },
    }, [times, plottedLevels], chartBox);
  }

  const sizing = liveChart.followWidth(chartBox, () => [
    { chart: frequencyChart, height: frequencyHeight },
    { chart: levelChart, height: levelHeight },
  ].filter((c) => c.chart));

  function buildCharts() {
    if (frequencyChart) frequencyChart.destroy();
    if (levelChart) levelChart.destroy();
    chartBox.replaceChildren();
    colours = liveChart.colours();
    const width = sizing.width();
    frequencyChart = makeFrequencyChart(width);
    levelChart = makeLevelChart(width);
  }

  // The level axis changes with the squelch mode: the plotted column is rebuilt from the levels.
  function rebuildLevelChart() {
    for (let i = 0; i < levels.length; i++) plottedLevels[i] = plottedLevel(levels[i]);
    if (levelChart) levelChart.destroy();
    levelChart = makeLevelChart(sizing.width());
  }

  const redraw = liveChart.scheduler(() => {
    frequencyChart.setData([times, frequencies]);
    levelChart.setData([times, plottedLevels]);
  });

  // Redraw the plot decorations (squelch line, tone bands) without new data.
  const redrawDecorations = () => { if (levelChart) levelChart.redraw(false); if (frequencyChart) frequencyChart.redraw(false); };

  buildCharts();
  if (window.matchMedia) {
    window.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => { buildCharts(); redraw(); });
  }

  // ---------------------------------------------------------------------------------------------
  // Readouts

  const frequencyOut = $('#frequency');
  const frequencyNote = $('#frequency-note');
  const levelOut = $('#audio_level');
  const levelReadout = $('#level-readout');
  const signalState = $('#signal-state');

  function aboveSquelch(level) {
    if (state.threshold === null || level === null) return null;
    return state.auto ? levelScale(level) > state.threshold : level > state.threshold;
  }

  function showAudio(frequency, level) {
    frequencyOut.textContent = frequency > 0 ? frequency.toFixed(1) : '—';
    frequencyNote.textContent = frequency > 0 ? 'estimated tone' : 'below squelch: not analysed';
    levelOut.textContent = String(level);
    const above = aboveSquelch(level);
    levelReadout.classList.toggle('above', above === true);
    signalState.textContent = above === null ? '' : above ? 'above squelch' : 'below squelch';
  }

  function formatThreshold() {
    if (state.threshold === null) return '…';
    return String(Math.round(state.threshold));
  }

  // ---------------------------------------------------------------------------------------------
  // Squelch

  const slider = $('#squelch-slider');
  const squelchValue = $('#squelch-value');
  const squelchValueUnit = $('#squelch-value-unit');
  const squelchExact = $('#squelch-exact');
  const squelchExactWrap = $('#squelch-exact-wrap');
  const autoSwitch = $('#auto-threshold');

  function showSquelch() {
    const known = state.threshold !== null;
    $('#squelch-readout').textContent = formatThreshold();
    $('#squelch-unit').textContent = state.auto ? '/ 100' : '';
    $('#squelch-mode').textContent = state.auto ? 'automatic (follows the noise floor)' : 'fixed';
    $('#squelch-label').textContent = state.auto ? 'Automatic threshold (0–100 level scale)' : 'Threshold (peak sample value)';
    $('#squelch-hint').textContent = state.auto
      ? 'Set by Halvora from the noise floor. Switch the automatic threshold off to set it yourself.'
      : 'Audio louder than the threshold is analysed. Set it just above the channel\'s noise.';
    squelchValueUnit.textContent = state.auto ? 'of 100' : 'samples';
    autoSwitch.checked = state.auto;
    slider.disabled = state.auto;
    squelchExactWrap.classList.toggle('hidden', state.auto);
    if (state.auto) {
      slider.min = '0'; slider.max = '100'; slider.step = '1';
    } else {
      slider.min = '1'; slider.step = '1';
      const wanted = known && state.threshold > SLIDER_DEFAULT_MAX ? LEVEL_MAX : SLIDER_DEFAULT_MAX;
      if (Number(slider.max) !== wanted) slider.max = String(wanted);
    }
    if (!state.squelchEditing) {
      squelchValue.textContent = formatThreshold();
      if (known) slider.value = String(Math.round(state.threshold));
      if (known && !state.auto && document.activeElement !== squelchExact) squelchExact.value = String(Math.round(state.threshold));
    }
    if (state.lastLevel !== null) showAudio(state.lastFrequency, state.lastLevel);
  }

  // GET /api/squelch_level: [value, inputs, outputs, selected input, selected output, "True"/"False"]
  async function loadSquelch() {
    const answer = await hlv.api('/api/squelch_level');
    if (!Array.isArray(answer) || answer.length < 6) throw new Error('Unexpected answer from /api/squelch_level');
    const auto = answer[5] === 'True';
    const value = Number(answer[0]);
    const modeChanged = auto !== state.auto;
    state.auto = auto;
    // In automatic mode the value is on the 0..100 scale; a larger one is the fixed threshold,
    // reported while the automatic one is not yet known.
    state.threshold = Number.isFinite(value) && (!auto || value <= 100) ? value : null;
    if (modeChanged) rebuildLevelChart();
    showSquelch();
    redrawDecorations();
    fillDevices(answer[1] || [], answer[2] || [], answer[3], answer[4]);
    return answer;
  }

  let squelchTimer = null;
  function scheduleSquelchPost(value) {
    clearTimeout(squelchTimer);
    state.squelchEditing = true;
    squelchTimer = setTimeout(() => postSquelch(value), 300);
  }

  async function postSquelch(value) {
    if (state.auto) { state.squelchEditing = false; return; }
    try {
      await hlv.post('/api/squelch_level', { value });
      state.threshold = value;
      hlv.toast(`Squelch set to ${value}`, 'ok');
    } catch (e) {
      hlv.toast(`The squelch could not be set: ${e.message}`, 'error');
    } finally {
      state.squelchEditing = false;
      showSquelch();
      redrawDecorations();
    }
  }

  slider.addEventListener('input', () => {
    if (state.auto) return;
    state.squelchEditing = true;
    squelchValue.textContent = slider.value;
    squelchExact.value = slider.value;
  });
  slider.addEventListener('change', () => {
    if (state.auto) return;
    scheduleSquelchPost(Math.round(Number(slider.value)));
  });
  squelchExact.addEventListener('change', () => {
    const value = Math.round(Number(squelchExact.value));
    if (!Number.isFinite(value) || value < 1 || value > LEVEL_MAX) {
      hlv.toast('The threshold is a whole number from 1 to 32767', 'error');
      squelchExact.classList.add('invalid');
      return;
    }
    squelchExact.classList.remove('invalid');
    squelchValue.textContent = String(value);
    if (value > Number(slider.max)) slider.max = String(LEVEL_MAX);
    slider.value = String(value);
    scheduleSquelchPost(value);
  });

  autoSwitch.addEventListener('change', async () => {
    const enabled = autoSwitch.checked;
    autoSwitch.disabled = true;
    try {
      const answer = await hlv.post('/api/auto_threshold_enabled', { enabled });
      hlv.toast(answer && answer.enabled ? 'Automatic threshold on' : 'Automatic threshold off: the fixed squelch applies', 'ok');
      await loadSquelch();
      // The automatic threshold is known after the next block or two.
      for (let i = 0; state.auto && state.threshold === null && i < 5; i++) {
        await new Promise((resolve) => setTimeout(resolve, 800));
        await loadSquelch();
      }
    } catch (e) {
      hlv.toast(`The threshold mode could not be changed: ${e.message}`, 'error');
      autoSwitch.checked = state.auto;
    } finally {
      autoSwitch.disabled = false;
    }
  });

  // ---------------------------------------------------------------------------------------------
  // Devices

  const inputSelect = $('#input-device');
  const outputSelect = $('#output-device');
  const refreshButton = $('#refresh-devices');
  const devicesBusy = $('#devices-busy');
  const devicesNote = $('#devices-note');

  function options(select, names, selected, emptyText) {
    const list = names.slice();
    const items = list.map((name) => el('option', { value: name }, name));
    if (selected && !list.includes(selected)) {
      items.unshift(el('option', { value: selected }, `${selected} (not found)`));
    }
    if (!selected) {
      items.unshift(el('option', { value: '', disabled: true }, list.length ? '— none selected —' : emptyText));
    }
    select.replaceChildren(...items);
    select.value = selected || '';
  }

  function fillDevices(inputs, outputs, selectedInput, selectedOutput) {
    if (state.deviceBusy) return;
    state.selectedInput = selectedInput || null;
    state.selectedOutput = selectedOutput || null;
    if (document.activeElement !== inputSelect) options(inputSelect, inputs, state.selectedInput, 'No input devices found');
    if (document.activeElement !== outputSelect) options(outputSelect, outputs, state.selectedOutput, 'No output devices found');
    updateDeviceControls();
    showNetworkPanel(NETWORK_INPUTS.includes(state.selectedInput));
  }

  function updateDeviceControls() {
    const locked = state.alertsActive || state.deviceBusy || state.stopped;
    inputSelect.disabled = locked || !state.switchRoutes;
    outputSelect.disabled = locked || !state.switchRoutes;
    refreshButton.disabled = locked || !state.refreshRoute;
    refreshButton.classList.toggle('hidden', !state.refreshRoute);
    for (const id of ['#network-start', '#network-stop', '#network-apply']) $(id).disabled = locked;
    const lock = $('#device-lock');
    lock.textContent = state.alertMessage;
    lock.classList.toggle('hidden', !state.alertsActive);
    const missing = [!state.switchRoutes && 'Switching', !state.refreshRoute && 'refreshing'].filter(Boolean);
    devicesNote.textContent = missing.length
      ? `${missing.join(' and ')} audio devices from this page is not available in this version of Halvora.`.replace(/^r/, 'R')
      : '';
    devicesNote.classList.toggle('hidden', missing.length === 0);
  }

  function setDeviceBusy(busy, text) {
    state.deviceBusy = busy;
    devicesBusy.textContent = busy ? text : '';
    updateDeviceControls();
  }

  async function switchDevice(kind) {
    const select = kind === 'input' ? inputSelect : outputSelect;
    const name = select.value;
    const previous = kind === 'input' ? state.selectedInput : state.selectedOutput;
    if (!name || name === previous) return;
    setDeviceBusy(true, `Switching the ${kind} to ${name}…`);
    try {
      const answer = await hlv.post(kind === 'input' ? '/api/audio_input_device' : '/api/audio_output_device', { value: name });
      if (answer && answer.status === 'success') hlv.toast(answer.message || `${kind === 'input' ? 'Input' : 'Output'}: ${name}`, 'ok');
      else hlv.toast((answer && answer.message) || `The ${kind} device could not be switched`, 'error');
      if (answer && answer.reason === 'active_alerts') pollAlerts();
    } catch (e) {
      if (missingRoute(e)) state.switchRoutes = false;
      else hlv.toast(`The ${kind} device could not be switched: ${e.message}`, 'error');
    } finally {
      setDeviceBusy(false);
      await loadSquelch().catch(() => {});
    }
  }
  inputSelect.addEventListener('change', () => { inputSelect.blur(); switchDevice('input'); });
  outputSelect.addEventListener('change', () => { outputSelect.blur(); switchDevice('output'); });

  refreshButton.addEventListener('click', async () => {
    setDeviceBusy(true, 'Scanning the audio devices…');
    try {
      const answer = await hlv.post('/api/refresh_devices');
      if (answer && answer.status === 'success') hlv.toast(answer.message || 'Device lists refreshed', 'ok');
      else hlv.toast((answer && answer.message) || 'The devices could not be refreshed', 'error');
      if (answer && answer.reason === 'active_alerts') pollAlerts();
    } catch (e) {
      if (missingRoute(e)) state.refreshRoute = false;
      else hlv.toast(`The devices could not be refreshed: ${e.message}`, 'error');
    } finally {
      setDeviceBusy(false);
      await loadSquelch().catch(() => {});
    }
  });

  // ---------------------------------------------------------------------------------------------
  // Network input (shown while "UDP Audio Input" or "RTP via UDP" is the input)

  const networkPanel = $('#network-panel');
  const networkFields = $('#network-fields');
  let networkTimer = null;
  let networkDirty = false;
  let networkFormFor = null;

  const NETWORK_FIELDS = {
    raw: [['port', 'Port', 'number'], ['bind_address', 'Listen address', 'text'], ['multicast_group', 'Multicast group (optional)', 'text'],
      ['sample_rate', 'Sample rate (Hz)', 'number'], ['buffer_duration', 'Buffer (s)', 'number']],
    rtp: [['console_port', 'Console port', 'number'], ['radio_port', 'Radio port', 'number'], ['bind_address', 'Listen address', 'text'],
      ['multicast_group', 'Multicast group (optional)', 'text'], ['buffer_duration', 'Buffer (s)', 'number']],
  };

  function showNetworkPanel(show) {
    networkPanel.classList.toggle('hidden', !show);
    if (show && state.networkRoutes && !networkTimer && !state.stopped) {
      pollNetwork();
      networkTimer = setInterval(pollNetwork, NETWORK_POLL_MS);
    }
    if (!show && networkTimer) { clearInterval(networkTimer); networkTimer = null; }
  }

  function buildNetworkForm(protocol, status) {
    networkFormFor = protocol;
    networkDirty = false;
    networkFields.replaceChildren(...NETWORK_FIELDS[protocol].map(([key, label, type]) => {
      const input = el('input', { type, id: `net-${key}`, name: key, step: type === 'number' ? 'any' : null,
        oninput: () => { networkDirty = true; } });
      input.value = status[key] === undefined || status[key] === null ? '' : String(status[key]);
      return el('div', { class: 'field' }, el('label', { for: `net-${key}` }, label), input);
    }));
  }

  function stat(label, value) {
    return el('div', {}, el('dt', {}, label), el('dd', {}, value));
  }

  function ago(seconds) {
    if (!seconds || seconds < 1e9) return 'never';
    const d = Math.max(0, Date.now() / 1000 - seconds);
    if (d < 2) return 'just now';
    if (d < 120) return `${Math.round(d)} s ago`;
    return new Date(seconds * 1000).toLocaleTimeString();
  }

  async function pollNetwork() {
    if (state.stopped || !state.networkRoutes) return;
    let status;
    try {
      status = await hlv.api('/api/udp_audio_status');
    } catch (e) {
      if (missingRoute(e)) {
        state.networkRoutes = false;
        $('#network-unavailable').classList.remove('hidden');
        $('#network-body').classList.add('hidden');
        $('#network-state').textContent = 'unavailable';
        showNetworkPanel(false);
        networkPanel.classList.remove('hidden');
      }
      return;
    }
    const protocol = status.protocol === 'rtp' ? 'rtp' : 'raw';
    $('#network-title').textContent = protocol === 'rtp' ? 'RTP network input' : 'UDP network input';
    const badge = $('#network-state');
    const running = status.status === 'running';
    badge.textContent = running ? (status.active ? 'receiving' : 'running, no audio') : String(status.status || 'unknown').replace('_', ' ');
    badge.className = 'badge ' + (running && status.active ? 'state-ok' : running ? 'state-warn' : '');
    const where = protocol === 'rtp'
      ? `console ${status.console_port}, radio ${status.radio_port} on ${status.bind_address || '0.0.0.0'}`
      : `${status.bind_address || '0.0.0.0'}:${status.port}`;
    $('#network-stats').replaceChildren(
      stat('Listening on', where),
      status.multicast_group ? stat('Multicast group', status.multicast_group) : '',
      stat('Sample rate', `${status.sample_rate} Hz`),
      stat('Packets received', String(status.packets_received)),
      stat('Packets dropped', String(status.packets_dropped)),
      status.packets_ignored ? stat('Packets ignored (other senders)', String(status.packets_ignored)) : '',
      stat('Taking audio from', status.senders || 'no sender'),
      stat('Last packet', ago(status.last_packet_time)));
    if (networkFormFor !== protocol || !networkDirty) buildNetworkForm(protocol, status);
  }

  async function applyNetworkSettings(quiet) {
    const body = {};
    for (const input of networkFields.querySelectorAll('input')) {
      const raw = input.value.trim();
      if (input.type === 'number') {
        if (raw === '') continue;
        const n = Number(raw);
        if (!Number.isFinite(n)) { input.classList.add('invalid'); throw new Error(`${input.name} is not a number`); }
        input.classList.remove('invalid');
        body[input.name] = n;
      } else {
        body[input.name] = raw;
      }
    }
    const answer = await hlv.post('/api/udp_audio_settings', body);
    if (!answer || answer.status !== 'success') throw new Error((answer && answer.message) || 'The settings were refused');
    networkDirty = false;
    if (!quiet) hlv.toast(answer.message || 'Network settings applied', 'ok');
  }

  async function networkAction(action) {
    const buttons = ['#network-start', '#network-stop', '#network-apply'].map((id) => $(id));
    buttons.forEach((b) => { b.disabled = true; });
    try {
      if (action === 'apply') { await applyNetworkSettings(false); return; }
      if (action === 'start' && networkDirty) await applyNetworkSettings(true);
      const answer = await hlv.post('/api/udp_audio_control', { action });
      const kind = answer && answer.status === 'success' ? 'ok' : answer && answer.status === 'info' ? '' : 'error';
      hlv.toast((answer && answer.message) || `Network input: ${action}`, kind);
    } catch (e) {
      hlv.toast(missingRoute(e) ? 'Network input control is not available in this version of Halvora.' : e.message, 'error');
    } finally {
      updateDeviceControls();
      pollNetwork();
    }
  }
  $('#network-start').addEventListener('click', () => networkAction('start'));
  $('#network-stop').addEventListener('click', () => networkAction('stop'));
  $('#network-apply').addEventListener('click', () => networkAction('apply'));

  // ---------------------------------------------------------------------------------------------
  // The audio's health: a banner while the input delivers nothing or one tone is held on and on

  async function loadHealth() {
    let health;
    try {
      health = await hlv.api('/api/audio_health');
    } catch (e) {
      return;
    }
    const fault = health.state === 'fault';
    $('#health-banner').classList.toggle('hidden', !fault);
    $('#health-reason').textContent = fault ? health.reason : '';
    $('#health-since').textContent = fault && health.since
      ? `(since ${new Date(health.since * 1000).toLocaleTimeString()})` : '';
  }

  // ---------------------------------------------------------------------------------------------
  // Active alerts

  const banner = $('#alert-banner');
  let alertTimer = null;

  async function pollAlerts() {
    if (state.stopped) return;
    let status;
    try {
      status = await hlv.api('/api/alert_status');
    } catch (e) {
      return;  // the connection dot shows an unreachable station
    }
    const active = !!status.has_active_alerts;
    const descriptions = Array.isArray(status.alert_descriptions) ? status.alert_descriptions : [];
    state.alertsActive = active;
    state.alertMessage = status.message || '';
    banner.classList.toggle('hidden', !active);
    if (active) {
      const n = status.active_count || descriptions.length;
      $('#alert-title').textContent = `⚠ ${n} alert${n === 1 ? '' : 's'} active — recording`;
      $('#alert-list').replaceChildren(...descriptions.map((d) => el('li', {}, d)));
    }
    updateDeviceControls();
  }

  // ---------------------------------------------------------------------------------------------
  // Status lines

  const statusBox = $('#status-lines');
  function addStatusLine(message) {
    const text = String(message === undefined || message === null ? '' : message).replace(/\s+$/, '');
    if (!text) return;
    const atBottom = statusBox.scrollHeight - statusBox.scrollTop - statusBox.clientHeight < 30;
    const now = new Date();
    statusBox.append(el('div', { class: 'status-line' },
      el('span', { class: 'status-time' }, [now.getHours(), now.getMinutes(), now.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':')),
      text));
    while (statusBox.childElementCount > STATUS_LINES_KEPT) statusBox.firstElementChild.remove();
    if (atBottom) statusBox.scrollTop = statusBox.scrollHeight;
  }
  $('#clear-status').addEventListener('click', () => statusBox.replaceChildren());

  // ---------------------------------------------------------------------------------------------
  // Five-tone

  const digitBoxes = [...document.querySelectorAll('#tone-digits span')];
  function showSequence(sequence) {
    const list = Array.isArray(sequence) ? sequence : [];
    digitBoxes.forEach((box, i) => { box.textContent = list[i] === undefined || list[i] === null ? '' : String(list[i]); });
  }

  // ---------------------------------------------------------------------------------------------
  // Stopping the program

  const dialog = $('#stop-dialog');
  $('#stop-button').addEventListener('click', () => {
    if (typeof dialog.showModal === 'function') dialog.showModal();
    else if (window.confirm('Stop Halvora? The station stops listening for pages.')) stopHalvora();
  });
  dialog.addEventListener('close', () => { if (dialog.returnValue === 'stop') stopHalvora(); });

  async function stopHalvora() {
    const button = $('#stop-button');
    button.disabled = true;
    try {
      await hlv.post('/api/exit');
      state.stopped = true;
      socket.disconnect();
      clearInterval(alertTimer);
      showNetworkPanel(false);
      const notice = $('#stopped-notice');
      notice.textContent = 'Halvora is shutting down. Nothing is monitored until it is started again; this page no longer updates.';
      notice.classList.remove('hidden');
      updateDeviceControls();
      window.scrollTo({ top: 0, behavior: 'smooth' });
    } catch (e) {
      button.disabled = false;
      hlv.toast(`Halvora could not be stopped: ${e.message}`, 'error');
    }
  }

  // ---------------------------------------------------------------------------------------------
  // Live events and start-up

  const socket = hlv.live();
  let connectedBefore = false;
  socket.on('connect', () => {
    if (connectedBefore) { loadSquelch().catch(() => {}); pollAlerts(); loadHealth(); }
    connectedBefore = true;
  });
  socket.on('audio_data', (d) => {
    const frequency = Number(d && d.frequency) || 0;
    const level = Math.max(0, Math.round(Number(d && d.audio_level) || 0));
    state.lastFrequency = frequency;
    state.lastLevel = level;
    data.push(Date.now() / 1000, frequency > 0 ? frequency : null, level, plottedLevel(level));
    showAudio(frequency, level);
    redraw();
  });
  socket.on('status_line', (d) => addStatusLine(d && d.message));
  socket.on('audio_health', () => loadHealth());
  socket.on('update_auto_threshold', (d) => {
    const t = Number(d && d.threshold);
    if (!state.auto || !Number.isFinite(t)) return;
    state.threshold = t;
    showSquelch();
    redrawDecorations();
  });
  socket.on('refresh_audio_device_ui', () => {
    loadSquelch().then(() => hlv.toast('Audio device lists updated', 'ok')).catch(() => {});
  });
  socket.on('tone_sequence', (d) => showSequence(d && d.sequence));
  socket.on('tone_detected', (d) => { $('#tone-code').textContent = (d && d.code) || '—'; });

  loadSquelch().catch((e) => hlv.toast(`The squelch and device lists could not be read: ${e.message}`, 'error'));
  // The tone sets in use; read again when the station's configuration faults change, since a
  // set left out or taken back changes them.
  const loadToneLines = () => toneSets.load().then((sets) => {
    state.lines = toneSets.lines(sets);
    redraw();
    redrawDecorations();
  });
  socket.on('station_faults', () => loadToneLines().catch(() => {}));
  loadToneLines().catch((e) => hlv.toast(`The tone sets could not be read: ${e.message}`, 'warn'));
  loadHealth();
  pollAlerts();
  alertTimer = setInterval(pollAlerts, ALERT_POLL_MS);
  // The automatic threshold is announced only when it moves by more than 1; read it now and then.
  setInterval(() => { if (state.auto && !state.stopped && !state.squelchEditing) loadSquelch().catch(() => {}); }, 15000);
  updateDeviceControls();
})();
