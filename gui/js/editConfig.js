// Settings page: reads Section1 of the settings file, shows it grouped with plain labels, checks
// the numbers and posts the whole section back (unknown keys unchanged).
'use strict';

(() => {
  const { el, $ } = hlv;

  // Shown for a stored password; the station sends the Base64 of this text instead of the password,
  // and that Base64 posted back keeps the stored password.
  const PASSWORD_MASK = '********';
  const DEVICE_LISTS = ['Input Devices', 'Output Devices'];
  const RESTART_KEYS = { gui_remote_access_port: 'web server port', allow_remote_access: 'remote access', audio_sample_rate: 'sample rate' };
  const FIVE_TONE_SYSTEMS = ['CCIR1', 'EEA', 'EIA', 'ZVEI1', 'ZVEI2', 'ZVEI3', 'DZVEI', 'PZVEI'];

  // udp_audio_allowed_senders: dotted IPv4 addresses (no leading zeros), each with an optional
  // :port from 1 to 65535, separated by commas or blanks; empty is allowed.
  const validSenders = (v) => v.split(/[\s,]+/).filter(Boolean).every((entry) => {
    const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})(?::(\d{1,5}))?$/.exec(entry);
    return Boolean(m) && m.slice(1, 5).every((o) => Number(o) <= 255 && !(o.length > 1 && o[0] === '0'))
      && (m[5] === undefined || (Number(m[5]) >= 1 && Number(m[5]) <= 65535));
  });

  const securityByPort = (s) => ({ 587: 'STARTTLS', 465: 'SSL', 25: 'none' })[String(s.email_port || '587').trim()] || 'STARTTLS';

  // Field kinds: text, int, dec (decimal), select, flag (integer 0/1 shown as a checkbox),
  // truth ("True"/"False" in the file, posted as 1/0), password (Base64 in both directions).
  const SECTIONS = [
    {
      title: 'E-mail', intro: 'How alert e-mails are sent.',
      fields: [
        { key: 'email_server', label: 'Mail server (SMTP host)', type: 'text', def: '', placeholder: 'smtp.example.org' },
        { key: 'email_port', label: 'Mail server port', type: 'int', def: '587', min: 1, max: 65535,
          hint: '587 for STARTTLS, 465 for SSL, 25 for plain mail.' },
        { key: 'email_security', label: 'Connection security', type: 'select', def: securityByPort,
          options: [['STARTTLS', 'STARTTLS'], ['SSL', 'SSL/TLS'], ['none', 'None (unencrypted)']],
          hint: 'STARTTLS upgrades after connecting; SSL/TLS encrypts from the start.' },
        { key: 'email_authentication', label: 'Log in to the mail server', type: 'flag', def: '1' },
        { key: 'email_user', label: 'User name', type: 'text', def: '', autocomplete: 'username' },
        { key: 'email_pwd', label: 'Password', type: 'password' },
        { key: 'email_from', label: 'Sender address', type: 'text', def: (s) => s.email_user || '',
          placeholder: 'station@example.org', hint: 'The From address; usually the user name.' },
        { key: 'email_priority', label: 'Priority (X-Priority header)', type: 'select', def: '3',
          options: [['1', '1 – highest'], ['2', '2 – high'], ['3', '3 – normal'], ['4', '4 – low'], ['5', '5 – lowest']] },
        { key: 'email_send_sequential', label: 'Separate e-mail per recipient', type: 'select', def: 'none',
          options: [['none', 'No, one e-mail for all'], ['Verizon', 'Verizon gateways only'], ['all', 'Yes, every recipient']],
          hint: 'Verizon: addresses of its text and picture gateways get their own e-mail.' },
        { key: 'bcc', label: 'Hide the recipients (Bcc)', type: 'flag', def: '0' },
        { key: 'copy_from_email', label: 'With Bcc: copy to the sender address', type: 'flag', def: '0' },
      ],
    },
    {
      title: 'Upload', intro: 'Recordings uploaded after an alert (port 21 uses FTP, any other port SFTP).',
      fields: [
        { key: 'upload_ftp_server', label: 'Upload server', type: 'text', def: '', placeholder: 'ftp.example.org' },
        { key: 'upload_ftp_port', label: 'Port', type: 'int', def: '21', min: 1, max: 65535, hint: '21 = FTP, 22 = SFTP.' },
        { key: 'upload_ftp_username', label: 'User name', type: 'text', def: '' },
        { key: 'upload_ftp_password', label: 'Password', type: 'password' },
        { key: 'upload_ftp_remote_path', label: 'Remote folder', type: 'text', def: '', placeholder: '/alerts' },
        { key: 'upload_file_prefix', label: 'File name prefix', type: 'text', def: '' },
      ],
    },
    {
      title: 'Audio & detection', intro: 'The input signal and how tones are recognised.',
      fields: [
        { key: 'tone_offset', label: 'Frequency correction', type: 'dec', def: '0.0', required: true, min: -0.5, max: 0.5,
          hint: 'Measured frequencies are multiplied by 1 + this value (0.01 = +1 %).' },
        { key: 'audio_channel', label: 'Input channel', type: 'select', def: 'mono',
          options: [['mono', 'Mono (both channels)'], ['left', 'Left'], ['right', 'Right']] },
        { key: 'audio_sample_rate', label: 'Sample rate (Hz)', type: 'int', def: '11025', min: 4000, max: 192000, restart: true,
          list: ['8000', '11025', '16000', '22050', '44100', '48000'], hint: 'RTP input always uses 8000 Hz.' },
        { key: 'update_interval', label: 'Tone set refresh (minutes)', type: 'dec', def: '14', min: 0.5,
          hint: 'How often the tone sets are re-read; Corvane may set its own period.' },
        { key: 'keep_wav', label: 'Keep the WAV recording beside the MP3', type: 'flag', def: '0' },
      ],
    },
    {
      title: 'Automatic threshold', intro: 'Sets the detection threshold above the measured noise floor instead of the fixed squelch.',
      fields: [
        { key: 'auto_threshold_enabled', label: 'Use the automatic threshold', type: 'truth', def: 'False' },
        { key: 'auto_threshold_offset', label: 'Offset above the noise floor', type: 'dec', def: '10.0', min: 0, max: 100,
          hint: 'On the 0–100 level scale.' },
        { key: 'filter_alpha_fast', label: 'Noise filter weight, falling level', type: 'dec', def: '0.9', min: 0, max: 1 },
        { key: 'filter_alpha_slow', label: 'Noise filter weight, rising level', type: 'dec', def: '0.0033', min: 0, max: 1 },
      ],
    },
    {
      title: 'Five-tone', intro: 'Decoding of five-tone selective calls.',
      fields: [
        { key: 'tone_format', label: 'Code system', type: 'select', def: 'EIA', options: FIVE_TONE_SYSTEMS.map((n) => [n, n]) },
        { key: 'tone_strength_threshold', label: 'Tone strength threshold', type: 'dec', def: '15.0', min: 0 },
        { key: 'five_tone_tolerance', label: 'Frequency tolerance', type: 'dec', def: '0.02', min: 0, max: 1,
          hint: 'Relative: 0.02 = ±2 %.' },
      ],
    },
    {
      title: 'Unknown tones', intro: 'Reports tones that match no tone set.',
      fields: [
        { key: 'unknown_tone_detection_enabled', label: 'Detect unknown tones', type: 'flag', def: '1' },
        { key: 'unknown_tone_tolerance', label: 'Frequency tolerance', type: 'dec', def: '0.02', min: 0, max: 1, hint: 'Relative: 0.02 = ±2 %.' },
        { key: 'unknown_atone_minlength', label: 'Shortest A tone (s)', type: 'dec', def: '0.8', min: 0 },
        { key: 'unknown_btone_minlength', label: 'Shortest B tone (s)', type: 'dec', def: '1.5', min: 0 },
        { key: 'unknown_longtone_minlength', label: 'Shortest long tone (s)', type: 'dec', def: '6.0', min: 0 },
        { key: 'create_cvn_pager_group_on_unknown_tone', label: 'Create a Corvane pager group for an unknown tone', type: 'flag', def: '0' },
      ],
    },
    {
      title: 'Network audio', intro: 'Audio received over the network instead of a sound card. Port, address and sender changes apply when the network input is started again.',
      fields: [
        { key: 'udp_audio_enabled', label: 'Use network audio input', type: 'flag', def: '0' },
        { key: 'udp_audio_port', label: 'UDP port', type: 'int', def: '4001', min: 1, max: 65535 },
        { key: 'udp_audio_bind_address', label: 'Listen address', type: 'text', def: '0.0.0.0', hint: '0.0.0.0 listens on every interface.' },
        { key: 'udp_audio_buffer_duration', label: 'Buffer (s)', type: 'dec', def: '30.0', min: 0, max: 60,
          hint: 'The audio kept while the station cannot keep up (a stopped or busy computer): read at once when it goes on. Beyond this the oldest is dropped.' },
        { key: 'rtp_console_port', label: 'RTP console port', type: 'int', def: '0', min: 0, max: 65535, hint: '0 = off.' },
        { key: 'rtp_radio_port', label: 'RTP radio port', type: 'int', def: '0', min: 0, max: 65535, hint: '0 = off.' },
        { key: 'rtp_multicast_group', label: 'RTP multicast group', type: 'text', def: '', placeholder: 'none', hint: 'Empty = no multicast.' },
        { key: 'udp_audio_allowed_senders', label: 'Allowed senders', type: 'text', def: '', placeholder: 'any sender',
          pattern: { test: validSenders }, patternText: 'IPv4 addresses, each with an optional :port, separated by commas',
          hint: 'Only these may send audio, e.g. 192.168.1.20, 192.168.1.21:5004 (a port is the sender\'s source port). '
            + 'Empty = any sender. Either way one sender is heard at a time: the first one heard, until it has sent nothing for 3 s.' },
      ],
    },
    {
      title: 'MP3', intro: 'Conversion of recordings to MP3.',
      fields: [
        { key: 'mp3_bitrate', label: 'Bit rate', type: 'text', def: '32k', required: true, pattern: /^\d+(\.\d+)?[kKmM]?$/,
          patternText: 'a bit rate such as 32k', list: ['16k', '24k', '32k', '48k', '64k', '96k', '128k'] },
        { key: 'mp3_loudnorm_enabled', label: 'Normalise loudness', type: 'flag', def: '1' },
        { key: 'mp3_loudnorm_i', label: 'Target loudness (LUFS)', type: 'dec', def: '-16.0', min: -70, max: -5 },
        { key: 'mp3_loudnorm_tp', label: 'True-peak limit (dBTP)', type: 'dec', def: '-1.5', min: -9, max: 0 },
        { key: 'mp3_loudnorm_lra', label: 'Loudness range (LU)', type: 'dec', def: '11.0', min: 1, max: 50 },
      ],
    },
    {
      title: 'Web GUI & logging', intro: '',
      fields: [
        { key: 'gui_remote_access_port', label: 'Web server port', type: 'int', def: '8080', min: 1, max: 65535, restart: true },
        { key: 'allow_remote_access', label: 'Allow access from other computers', type: 'flag', def: '0', restart: true,
          hint: 'Off: only this computer can open the GUI.' },
        { key: 'instance_id', label: 'Station name', type: 'text', def: '', placeholder: 'no name',
          hint: 'Shown in the top bar and the tray.', empty: 'none' },
        { key: 'log_level', label: 'Log level', type: 'select', def: 'INFO',
          options: ['DEBUG', 'INFO', 'WARNING', 'ERROR', 'CRITICAL'].map((n) => [n, n]) },
      ],
    },
    {
      title: 'Corvane key', intro: 'With a key, tone sets and pager groups are synchronised with the Corvane service (local tone-set edits are then replaced).',
      fields: [
        { key: 'cvn_api_key', label: 'Corvane API key', type: 'secret', def: '' },
      ],
    },
  ];
  // Stored keys that are changed elsewhere (devices, squelch) and kept as they are when saving.
  const ELSEWHERE = {
    audio_threshold: 'Squelch threshold',
    input_device_name: 'Input device',
    input_device_index: 'Input device number',
    output_device_name: 'Output device',
    output_device_index: 'Output device number',
    max_vox_extend_seconds: 'Longest voice extension (s)',
  };
  const ALL_FIELDS = SECTIONS.flatMap((s) => s.fields);

  let loaded = null;   // Section1 as received (device lists left out)
  let devices = {};
  let controls = {};   // key -> {field, input}
  let dirty = false;

  function errorText(err) {
    if (err && err.body && typeof err.body === 'object' && err.body.message) return err.body.message;
    if (err && err.status === 500) return 'the station could not apply or write the settings (see the log).';
    return (err && err.message) || String(err);
  }

  const utf8Base64 = (text) => {
    let binary = '';
    for (const byte of new TextEncoder().encode(text)) binary += String.fromCharCode(byte);
    return btoa(binary);
  };
  const isInteger = (v) => /^[+-]?\d+$/.test(v.trim());
  const isDecimal = (v) => /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(v.trim());
  const truthWord = (v) => {
    const w = String(v).trim().toLowerCase();
    if (['1', 'yes', 'true', 'on'].includes(w)) return true;
    if (['0', 'no', 'false', 'off'].includes(w)) return false;
    return null;
  };
  // "%" must be "%%" or "%(name)s": anything else cannot be written to the settings file.
  const badPercent = (v) => /%/.test(v.replace(/%%|%\([^)]*\)s/g, ''));

  function storedValue(field) {
    if (Object.prototype.hasOwnProperty.call(loaded, field.key)) return loaded[field.key];
    return typeof field.def === 'function' ? field.def(loaded) : (field.def || '');
  }

  // ---- building the form -----------------------------------------------------------------------

  function buildControl(field) {
    const id = 'f-' + field.key;
    const value = storedValue(field);
    let input;
    const hintParts = [];
    if (field.type === 'flag' || field.type === 'truth') {
      const on = field.type === 'truth' ? truthWord(value) : (isInteger(value) ? Number(value) !== 0 : null);
      const fallback = field.type === 'truth' ? truthWord(field.def) : Number(field.def) !== 0;
      input = el('input', { type: 'checkbox', id, name: field.key, checked: on === null ? fallback : on });
      const wrap = el('div', { class: 'field' },
        el('label', { class: 'switch', for: id }, input, field.label),
        field.hint || field.restart ? el('div', { class: 'hint' }, [field.hint, field.restart ? 'Needs a restart.' : ''].filter(Boolean).join(' ')) : null);
      return { wrap, input };
    }
    if (field.type === 'select') {
      const options = field.options.slice();
      if (!options.some(([v]) => v === value)) {
        options.push([value, value === '' ? '(empty)' : `${value} (not a known value)`]);
        hintParts.push(`The stored value “${value}” is not one of the known values.`);
      }
      input = el('select', { id, name: field.key }, options.map(([v, text]) => el('option', { value: v }, text)));
      input.value = value;
    } else if (field.type === 'password' || field.type === 'secret') {
      const stored = value !== '';
      input = el('input', { type: 'password', id, name: field.key, autocomplete: 'new-password',
        placeholder: stored ? '' : `no ${field.type === 'secret' ? 'key' : 'password'} stored` });
      input.value = stored ? PASSWORD_MASK : '';
      const what = field.type === 'secret' ? 'key' : 'password';
      hintParts.push(stored ? `A ${what} is stored and never shown. Type a new one to replace it, clear the field to remove it.`
        : `No ${what} stored.`);
    } else if (field.type === 'int' || field.type === 'dec') {
      input = el('input', { type: 'number', id, name: field.key, step: field.type === 'int' ? '1' : 'any',
        inputmode: field.type === 'int' ? 'numeric' : 'decimal', min: field.min, max: field.max,
        list: field.list ? id + '-list' : null });
      input.value = value.trim();
      if (value.trim() !== '' && input.value === '') hintParts.push(`The stored value “${value}” is not a number.`);
    } else {
      input = el('input', { type: 'text', id, name: field.key, placeholder: field.placeholder,
        autocomplete: field.autocomplete || 'off', spellcheck: 'false', class: field.mono ? 'mono' : null,
        list: field.list ? id + '-list' : null });
      input.value = field.empty !== undefined && value === field.empty ? '' : value;
    }
    if (field.placeholder && !input.placeholder) input.placeholder = field.placeholder;
    if (field.hint) hintParts.unshift(field.hint);
    if (field.min !== undefined && field.max !== undefined) hintParts.push(`Range ${field.min} to ${field.max}.`);
    if (field.restart) hintParts.push('Needs a restart.');
    const label = el('label', { for: id }, field.label, field.required ? el('span', { class: 'req', title: 'required' }, ' *') : null);
    const wrap = el('div', { class: 'field' }, label, input,
      field.list ? el('datalist', { id: id + '-list' }, field.list.map((v) => el('option', { value: v }))) : null,
      el('div', { class: 'hint', id: id + '-hint' }, hintParts.join(' ')),
      el('div', { class: 'hint error-text', id: id + '-error' }));
    return { wrap, input };
  }

  function render() {
    controls = {};
    const container = $('#sections');
    const slug = (title) => 'sec-' + title.toLowerCase().replace(/[^a-z0-9]+/g, '-');
    const panels = SECTIONS.map((section) => {
      const built = section.fields.map((field) => {
        const c = buildControl(field);
        controls[field.key] = { field, input: c.input };
        return c.wrap;
      });
      return el('section', { class: 'panel', id: slug(section.title) },
        el('h2', {}, section.title),
        section.intro ? el('p', { class: 'muted small' }, section.intro) : null,
        el('div', { class: 'fields' }, built));
    });
    const jump = el('nav', { class: 'settings-jump', 'aria-label': 'Sections' },
      SECTIONS.map((section) => el('a', { href: '#' + slug(section.title) }, section.title)),
      el('a', { href: '#sec-other' }, 'Other stored values'));
    container.replaceChildren(jump, ...panels, otherValuesPanel());
  }

  // Read-only view of what is stored but not edited here: devices, squelch and unknown keys.
  function otherValuesPanel() {
    const known = new Set(ALL_FIELDS.map((f) => f.key));
    const rows = [];
    for (const [key, label] of Object.entries(ELSEWHERE)) {
      if (key in loaded) rows.push([label, key, loaded[key]]);
    }
    for (const [key, value] of Object.entries(loaded)) {
      if (!known.has(key) && !(key in ELSEWHERE)) rows.push(['Kept as written', key, value]);
    }
    const deviceList = (name) => {
      const list = Array.isArray(devices[name]) ? devices[name] : [];
      return el('div', { class: 'field' }, el('label', {}, name === 'Input Devices' ? 'Input devices found' : 'Output devices found'),
        list.length ? el('ul', { class: 'plain-list' }, list.map((d) => el('li', {}, d))) : el('div', { class: 'muted small' }, 'none'));
    };
    return el('section', { class: 'panel', id: 'sec-other' },
      el('h2', {}, 'Other stored values'),
      el('p', { class: 'muted small' }, 'These are changed where they are used (device switching, squelch) or were added to the file by hand. Saving keeps them as they are.'),
      rows.length ? el('div', { class: 'table-wrap' }, el('table', {},
        el('thead', {}, el('tr', {}, el('th', {}, 'Setting'), el('th', {}, 'Key'), el('th', {}, 'Value'))),
        el('tbody', {}, rows.map(([label, key, value]) =>
          el('tr', {}, el('td', {}, label), el('td', {}, el('code', {}, key)), el('td', { class: 'break' }, value === '' ? '(empty)' : value))))))
        : el('p', { class: 'muted' }, 'None.'),
      el('div', { class: 'fields' }, DEVICE_LISTS.map(deviceList)));
  }

  // ---- reading and checking the form ------------------------------------------------------------

  function setError(key, message) {
    const { input } = controls[key];
    input.classList.toggle('invalid', Boolean(message));
    input.setAttribute('aria-invalid', message ? 'true' : 'false');
    const box = document.getElementById(`f-${key}-error`);
    if (box) box.textContent = message || '';
  }

  // Returns [section, errors]: the section to post, and {key: message} for every bad field.
  function collect() {
    const section = Object.assign({}, loaded);
    const errors = {};
    for (const { field, input } of Object.values(controls)) {
      const original = storedValue(field);
      let value;
      if (field.type === 'flag') {
        const wasOn = isInteger(original) ? Number(original) !== 0 : null;
        value = wasOn === input.checked ? original.trim() : (input.checked ? '1' : '0');
      } else if (field.type === 'truth') {
        value = input.checked ? '1' : '0';  // the station reads this one as an integer
      } else if (field.type === 'password') {
        value = original !== '' && input.value === PASSWORD_MASK ? original : utf8Base64(input.value);
      } else if (field.type === 'secret') {
        value = original !== '' && input.value === PASSWORD_MASK ? original : input.value.trim();
      } else if (field.type === 'int' || field.type === 'dec') {
        value = input.value.trim();
        if (input.validity.badInput || value === '') errors[field.key] = 'Enter a number.';
        else if (field.type === 'int' && !isInteger(value)) errors[field.key] = 'Enter a whole number.';
        else if (field.type === 'dec' && !isDecimal(value)) errors[field.key] = 'Enter a number.';
        else if (field.min !== undefined && Number(value) < field.min) errors[field.key] = `At least ${field.min}.`;
        else if (field.max !== undefined && Number(value) > field.max) errors[field.key] = `At most ${field.max}.`;
      } else {
        value = input.value;
        if (field.type === 'text') value = value.trim();
        if (field.empty !== undefined && value === '') value = field.empty;
        if (field.required && value === '') errors[field.key] = 'Required.';
        else if (field.pattern && !field.pattern.test(value)) errors[field.key] = `Enter ${field.patternText}.`;
        else if (badPercent(value)) errors[field.key] = 'A single % cannot be stored; write %% for a percent sign.';
      }
      section[field.key] = value;
    }
    return [section, errors];
  }

  function showErrors(errors) {
    for (const key of Object.keys(controls)) setError(key, errors[key]);
  }

  function message(kind, text) {
    const box = $('#save-message');
    box.className = 'save-message notice ' + kind;
    box.textContent = text;
  }

  // ---- loading and saving -------------------------------------------------------------------------

  async function load() {
    const state = $('#load-state');
    try {
      let answer = await hlv.api('/api/config_json');
      if (typeof answer === 'string') answer = JSON.parse(answer);
      const section = answer && answer.Section1;
      if (!section || typeof section !== 'object') throw new Error('the settings file has no Section1');
      devices = {};
      loaded = {};
      for (const [key, value] of Object.entries(section)) {
        if (DEVICE_LISTS.includes(key)) devices[key] = value;
        else loaded[key] = value === null || value === undefined ? '' : String(value);
      }
      render();
      dirty = false;
      state.classList.add('hidden');
      $('#settings-form').classList.remove('hidden');
      $('#save-message').className = 'save-message';
      $('#save-message').textContent = '';
    } catch (err) {
      state.className = 'notice error';
      state.textContent = 'The settings could not be loaded: ' + errorText(err);
    }
  }

  async function save(event) {
    event.preventDefault();
    const [section, errors] = collect();
    showErrors(errors);
    const bad = Object.keys(errors);
    if (bad.length) {
      const first = controls[bad[0]].input;
      first.focus();
      message('error', `Please correct ${bad.length === 1 ? 'the marked field' : `the ${bad.length} marked fields`} before saving.`);
      return;
    }
    const restartChanged = Object.keys(RESTART_KEYS).filter((k) => section[k] !== storedValue(controls[k].field));
    const button = $('#save');
    button.disabled = true;
    message('', 'Saving… (the tone sets are reloaded, this can take a moment)');
    try {
      const answer = await hlv.post('/api/config_json', { data: JSON.stringify({ Section1: section }) });
      if (!answer || answer.status !== 'success') throw new Error((answer && answer.message) || 'unexpected answer');
      dirty = false;
      await load();
      hlv.topbar('editConfig.html');
      const note = restartChanged.length
        ? ` Restart Halvora to apply: ${restartChanged.map((k) => RESTART_KEYS[k]).join(', ')}.`
        : '';
      message(restartChanged.length ? 'warn' : 'ok', 'Settings saved.' + note);
      hlv.toast('Settings saved', 'ok');
    } catch (err) {
      message('error', 'Not saved: ' + errorText(err));
      hlv.toast('Settings not saved', 'error');
    } finally {
      button.disabled = false;
    }
  }

  hlv.topbar('editConfig.html');
  $('#settings-form').addEventListener('submit', save);
  $('#settings-form').addEventListener('input', () => { dirty = true; });
  $('#settings-form').addEventListener('change', () => { dirty = true; });
  $('#reload').addEventListener('click', () => {
    if (!dirty || window.confirm('Discard your changes and show the stored settings again?')) load();
  });
  window.addEventListener('beforeunload', (event) => {
    if (dirty) { event.preventDefault(); event.returnValue = ''; }
  });
  load();
})();
