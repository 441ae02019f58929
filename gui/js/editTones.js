// Tone-set page: opens a tone file (plain or encrypted with a key), lists its sets by kind,
// adds, edits, deletes and reorders them, and saves the whole file. Sets are saved under the
// names Tone<n>, FiveTone<n> and Longtone<n> in the order shown, because the station orders the
// sections of a tone file by the number after that prefix.
'use strict';

(() => {
  const { el, $ } = hlv;

  const KINDS = {
    ab: { prefix: 'Tone', title: 'Two-tone sets', one: 'two-tone set' },
    five: { prefix: 'FiveTone', title: 'Five-tone sets', one: 'five-tone set' },
    long: { prefix: 'Longtone', title: 'Long-tone sets', one: 'long-tone set' },
  };
  const KIND_ORDER = ['ab', 'five', 'long'];
  const DEFAULT_TEXT = '[d] Page Received at [t]';

  // Field kinds: text, dec (decimal), code (five-tone code), flag (0/1), select, time (HH:MM),
  // emails (comma-separated addresses), body (multi-line text).
  const FIELDS = {
    description: { label: 'Description', type: 'text', required: true,
      hint: 'Names the alert in e-mails and logs; every set needs its own. The characters . ! , ; : $ % ^ & * | ( ) ? / \\ < > become _.' },
    atone: { label: 'A tone (Hz)', type: 'dec', required: true, positive: true },
    atonelength: { label: 'A tone length (s)', type: 'dec', def: '0.6', min: 0.2, max: 4 },
    gaplength: { label: 'Gap between A and B (s)', type: 'dec', def: '0', min: 0, max: 10 },
    btone: { label: 'B tone (Hz)', type: 'dec', required: true, positive: true },
    btonelength: { label: 'B tone length (s)', type: 'dec', def: '0.6', min: 0.2, max: 4 },
    longtone: { label: 'Tone (Hz)', type: 'dec', required: true, positive: true },
    longtonelength: { label: 'Tone length (s)', type: 'dec', def: '6', min: 0.2, max: 8 },
    code: { label: 'Code', type: 'code', required: true, hint: 'Five digits 0–9 or A–F, e.g. 12345.' },
    tone_tolerance: { label: 'Frequency tolerance', type: 'dec', def: '0.02', min: 0.01, max: 0.1, hint: 'Relative: 0.02 = ±2 %.' },
    ignore_after: { label: 'Ignore repeats for (s)', type: 'dec', def: '5', min: 0, hint: 'At least 5 s are used.' },
    record_seconds: { label: 'Recording length (s)', type: 'dec', def: '15', min: 1, max: 180 },
    record_delay: { label: 'Delay before recording (s)', type: 'dec', def: '0', min: 0, max: 600 },
    release_time: { label: 'Release time (s)', type: 'dec', def: '0', min: 0, max: 15 },
    playback_during_record: { label: 'Play the input while recording', type: 'flag', def: '0' },
    mp3_emails: { label: 'Recording (MP3) recipients', type: 'emails', hint: 'Addresses separated by commas.' },
    text_emails: { label: 'Text-only recipients', type: 'emails', hint: 'Addresses separated by commas; e.g. text-message gateways.' },
    text_email_send: { label: 'Send text-only e-mails', type: 'select', def: 'before record',
      options: [['before record', 'Before recording'], ['after record', 'After recording'], ['both', 'Both']] },
    email_subject: { label: 'Subject', type: 'text', placeholder: DEFAULT_TEXT, hint: '[d] = description, [t] = time, [mp3] = file name. Empty: ' + DEFAULT_TEXT },
    email_body: { label: 'Message', type: 'body', placeholder: DEFAULT_TEXT, hint: 'Same tags as the subject.' },
    exclude_from: { label: 'From', type: 'time' },
    exclude_to: { label: 'To', type: 'time' },
    exclude_emails: { label: 'Addresses left out in this window', type: 'emails' },
    alert_command: { label: 'Command at detection', type: 'text', mono: true },
    post_email_command: { label: 'Command after the e-mails', type: 'text', mono: true },
    cvn_tone_id: { label: 'Corvane pager group id', type: 'text' },
    cvn_subscriber_id: { label: 'Corvane subscriber id', type: 'text' },
  };
  const TONE_FIELDS = { ab: ['atone', 'atonelength', 'gaplength', 'btone', 'btonelength'], long: ['longtone', 'longtonelength'], five: ['code'] };
  const GROUPS = (kind) => [
    ['Alert', ['description']],
    ['Tones', TONE_FIELDS[kind]],
    ['Detection and recording', ['tone_tolerance', 'ignore_after', 'record_seconds', 'record_delay', 'release_time', 'playback_during_record']],
    ['E-mail recipients', ['mp3_emails', 'text_emails', 'text_email_send']],
    ['E-mail text', ['email_subject', 'email_body']],
    ['Quiet window (daily)', ['exclude_from', 'exclude_to', 'exclude_emails'],
      'During this window the addresses below get no e-mail for this set. Leave both times empty for no window.'],
    ['Commands', ['alert_command', 'post_email_command'], 'Run by the station; [d], [t] and [mp3] are filled in.'],
    ['Corvane', ['cvn_tone_id', 'cvn_subscriber_id'], 'Filled in by the Corvane synchronisation; leave empty for a local set.'],
  ];
  const knownFields = (kind) => new Set(GROUPS(kind).flatMap((g) => g[1]).concat(['tone_type']));

  let sets = [];          // {id, kind, origName, fields, status: 'new' | 'edited' | null}
  let faults = new Map(); // section -> what the station found wrong with it when it last read tones.cfg
  let nextId = 1;
  let opened = null;      // {name, key} of the file shown
  let dirty = false;
  let editing = null;     // {set, kind, inputs, isNew}
  let editorDirty = false;

  // ---- helpers ----------------------------------------------------------------------------------

  function errorText(err) {
    if (err && err.body && typeof err.body === 'object' && err.body.message) return err.body.message;
    return (err && err.message) || String(err);
  }
  const isDecimal = (v) => /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(v.trim());
  const badPercent = (v) => /%/.test(String(v).replace(/%%|%\([^)]*\)s/g, ''));
  const emptyEmails = (v) => v === undefined || v.trim() === '' || v.trim() === 'None';
  const splitEmails = (v) => (emptyEmails(v) ? [] : v.split(/[,\n;]/).map((a) => a.trim()).filter(Boolean));
  // The description as the station keys its tone table.
  const cleanDescription = (d, id) => {
    let text = String(d || '').replace(/[.!,;:$%^&*|()?/\\<>]/g, '_').replace(/[\t\r\n]/g, ' ');
    if (id) text = text.split(' - ' + id).join('');
    return text;
  };

  function classify(name, fields) {
    if (/long/i.test(name)) return 'long';
    if (name.startsWith('FiveTone') || fields.tone_type === 'fivetone') return 'five';
    return 'ab';
  }

  // The section name each set gets when saved: per kind, numbered in the order shown.
  function plannedNames() {
    const names = new Map();
    for (const kind of KIND_ORDER) {
      sets.filter((s) => s.kind === kind).forEach((s, i) => names.set(s.id, KINDS[kind].prefix + (i + 1)));
    }
    return names;
  }

  function setDirty(value) {
    dirty = value;
    $('#dirty-note').classList.toggle('hidden', !dirty);
  }

  function message(kind, text) {
    const box = $('#save-message');
    box.className = 'save-message notice ' + kind;
    box.textContent = text;
  }
  function clearMessage() {
    $('#save-message').className = 'save-message';
    $('#save-message').textContent = '';
  }

  function notice(kind, ...text) {
    $('#notices').append(el('div', { class: 'notice ' + kind }, ...text));
  }

  // ---- the file fields ----------------------------------------------------------------------------

  // Returns {name, key} or null after marking the bad fields.
  function fileChoice() {
    const name = $('#tonefile').value.trim();
    const key = $('#tonekey').value;
    let nameError = '';
    if (name === '') nameError = 'Enter a file name.';
    else if (/[/\\]/.test(name) || name === '.' || name === '..' || /[\x00-\x1f\x7f]/.test(name)) nameError = 'Only a file name, without a folder.';
    else if (!/^.+\.cfg$/i.test(name)) nameError = 'A tone file name ends in .cfg.';
    let keyError = '';
    if (key !== '' && ([...key].length !== 8 || new TextEncoder().encode(key).length !== 8)) {
      keyError = `The key must be exactly 8 characters (letters, digits, signs); this one has ${[...key].length}.`;
    }
    $('#tonefile-error').textContent = nameError;
    $('#tonefile').classList.toggle('invalid', Boolean(nameError));
    $('#tonekey-error').textContent = keyError;
    $('#tonekey').classList.toggle('invalid', Boolean(keyError));
    if (nameError || keyError) {
      (nameError ? $('#tonefile') : $('#tonekey')).focus();
      return null;
    }
    return { name, key };
  }

  function updateSaveLabel() {
    const name = $('#tonefile').value.trim() || 'tones.cfg';
    $('#save').textContent = `Save to ${name}${$('#tonekey').value ? ' (encrypted)' : ''}`;
  }

  // ---- loading ----------------------------------------------------------------------------------

  async function openFile(event) {
    if (event) event.preventDefault();
    const choice = fileChoice();
    if (!choice) return;
    if (dirty && !window.confirm('Your changes to the tone sets are not saved. Open the file anyway and lose them?')) return;
    closeEditor();
    $('#notices').replaceChildren();
    clearMessage();
    $('#groups').replaceChildren(el('p', { class: 'muted' }, 'Loading…'));
    const query = new URLSearchParams({ tonefile: choice.name });
    if (choice.key) query.set('key', choice.key);
    try {
      const answer = await hlv.api('/api/tones_json?' + query.toString());
      if (!Array.isArray(answer) || typeof answer[0] !== 'string') throw new Error('unexpected answer from the station');
      const sections = JSON.parse(answer[0] || '{}');
      const apiKey = answer[1] || '';
      sets = Object.entries(sections).map(([name, fields]) => {
        const copy = {};
        for (const [k, v] of Object.entries(fields || {})) copy[k] = v === null || v === undefined ? '' : String(v);
        return { id: nextId++, kind: classify(name, copy), origName: name, fields: copy, status: null };
      });
      opened = choice;
      setDirty(false);
      if (sets.length === 0) {
        if (choice.key) notice('warn', 'No tone sets could be read with this key. The key may be wrong, or the file is missing or empty. Saving now would write an empty file.');
        else notice('', `${choice.name} holds no tone sets yet (or does not exist). Add sets and save to create it.`);
      }
      if (apiKey && choice.name === 'tones.cfg') {
        notice('warn', 'A Corvane key is set: the station fetches its tone sets from Corvane and replaces tones.cfg at every synchronisation, so changes made here do not last.');
      }
      render();
      loadFaults();
    } catch (err) {
      sets = [];
      opened = null;
      faults = new Map();
      render();
      if (err && err.status === 422 && err.body && err.body.is_text) {
        notice('error', `${choice.name} could not be read: ${errorText(err)}. Mend that line with a text editor; saving here would replace the whole file with the sets shown.`);
      } else {
        const hint = choice.key ? '' : ' If it was saved with a key, enter the key and open it again.';
        notice('error', `${choice.name} could not be read: ${errorText(err)}.${hint}`);
      }
    }
  }

  // What the station found wrong in tones.cfg when it last read it: the sets it left out or whose
  // values it replaced are marked in the list (by their section name in the file).
  async function loadFaults() {
    faults = new Map();
    if (!opened || opened.name !== 'tones.cfg') return;
    try {
      const answer = await hlv.api('/api/station_faults');
      for (const f of (answer && Array.isArray(answer.faults) ? answer.faults : [])) {
        if (f.source === 'tones.cfg' && f.subject) faults.set(f.subject, f.text);
      }
    } catch (e) {
      return;
    }
    if (faults.size) render();
  }

  // ---- the list -----------------------------------------------------------------------------------

  function summary(set) {
    const f = set.fields;
    const hz = (v) => (v === undefined || v === '' ? '?' : v) + ' Hz';
    const secs = (v, d) => (v === undefined || v === '' ? d : v) + ' s';
    let tones;
    if (set.kind === 'ab') {
      const gap = f.gaplength && Number(f.gaplength) > 0 ? ` · gap ${f.gaplength} s` : '';
      tones = `A ${hz(f.atone)} (${secs(f.atonelength, '0.6')})${gap} · B ${hz(f.btone)} (${secs(f.btonelength, '0.6')})`;
    } else if (set.kind === 'long') {
      tones = `${hz(f.longtone)} for ${secs(f.longtonelength, '6')}`;
    } else {
      tones = `Code ${f.code || '?'}`;
    }
    const mp3 = splitEmails(f.mp3_emails).length + splitEmails(f.amr_emails).length;
    const text = splitEmails(f.text_emails).length;
    const mail = mp3 || text ? ` · e-mail: ${mp3} with recording, ${text} text` : ' · no e-mail';
    return tones + mail;
  }

  function move(set, step) {
    const same = sets.filter((s) => s.kind === set.kind);
    const index = same.indexOf(set);
    const other = same[index + step];
    if (!other) return;
    const a = sets.indexOf(set);
    const b = sets.indexOf(other);
    [sets[a], sets[b]] = [sets[b], sets[a]];
    setDirty(true);
    render();
    const button = document.querySelector(`[data-set="${set.id}"] [data-move="${step}"]`);
    if (button && !button.disabled) button.focus();
  }

  function remove(set) {
    const label = set.fields.description || plannedNames().get(set.id);
    if (!window.confirm(`Delete the tone set “${label}”? It is removed from the file when you save.`)) return;
    sets.splice(sets.indexOf(set), 1);
    setDirty(true);
    render();
  }

  function render() {
    const names = plannedNames();
    $('#list-title').textContent = opened ? `Tone sets in ${opened.name} (${sets.length})` : 'Tone sets';
    const groups = KIND_ORDER.map((kind) => {
      const list = sets.filter((s) => s.kind === kind);
      const items = list.map((set, i) => {
        const name = names.get(set.id);
        const badges = [el('span', { class: 'badge', title: 'section name when saved' }, name)];
        if (set.status === 'new') badges.push(el('span', { class: 'badge new' }, 'new'));
        else if (set.status === 'edited') badges.push(el('span', { class: 'badge changed' }, 'changed'));
        const renamed = set.origName && set.origName !== name
          ? el('div', { class: 'muted small' }, `in the file as ${set.origName} until saved`) : null;
        // The station's verdict on the set as saved (not on changes made here since).
        const fault = set.status === null && set.origName ? faults.get(set.origName) : undefined;
        if (fault) {
          const out = fault.includes(' is not in use: ');
          badges.push(el('span', { class: 'badge fault', title: fault }, out ? 'not in use' : 'value replaced'));
        }
        return el('li', { dataset: { set: String(set.id) }, class: fault ? 'has-fault' : null },
          el('div', { class: 'item-main' },
            el('div', { class: 'item-title' }, badges, set.fields.description || el('em', { class: 'muted' }, 'no description')),
            el('div', { class: 'muted small' }, summary(set)),
            fault ? el('div', { class: 'small error-text fault-text' }, `The station: ${fault}`) : null,
            renamed),
          el('div', { class: 'item-actions' },
            el('button', { type: 'button', 'data-move': '-1', 'aria-label': 'Move up', title: 'Move up', disabled: i === 0, onclick: () => move(set, -1) }, '↑'),
            el('button', { type: 'button', 'data-move': '1', 'aria-label': 'Move down', title: 'Move down', disabled: i === list.length - 1, onclick: () => move(set, 1) }, '↓'),
            el('button', { type: 'button', 'data-action': 'edit', onclick: () => openEditor(set) }, 'Edit'),
            el('button', { type: 'button', 'data-action': 'delete', onclick: () => remove(set) }, 'Delete')));
      });
      return el('section', { class: 'set-group', dataset: { kind } },
        el('h3', {}, `${KINDS[kind].title} (${list.length})`),
        list.length ? el('ul', { class: 'item-list' }, items) : el('p', { class: 'muted small' }, `No ${KINDS[kind].one}s.`));
    });
    const empty = sets.length === 0
      ? el('p', { class: 'empty-state' }, opened ? 'This file holds no tone sets. Add one with the buttons above.' : 'Open a tone file to see its sets.')
      : null;
    $('#groups').replaceChildren(...(empty ? [empty] : []), ...groups);
    updateSaveLabel();
  }

  // ---- the editor ---------------------------------------------------------------------------------

  function buildInput(key, info, value, id) {
    let input;
    if (info.type === 'flag') {
      input = el('input', { type: 'checkbox', id, checked: value !== undefined && value.trim() !== '' ? Number(value) !== 0 : Number(info.def) !== 0 });
      return input;
    }
    if (info.type === 'select') {
      const options = info.options.slice();
      const current = value === undefined || value === '' ? info.def : value;
      if (!options.some(([v]) => v === current)) options.push([current, `${current} (not a known value)`]);
      input = el('select', { id }, options.map(([v, text]) => el('option', { value: v }, text)));
      input.value = current;
      return input;
    }
    if (info.type === 'emails' || info.type === 'body') {
      input = el('textarea', { id, rows: info.type === 'body' ? 4 : 2, placeholder: info.placeholder || (info.type === 'emails' ? 'name@example.org, other@example.org' : null),
        spellcheck: info.type === 'body' ? 'true' : 'false' });
    } else if (info.type === 'time') {
      input = el('input', { type: 'time', id });
    } else if (info.type === 'dec') {
      input = el('input', { type: 'number', id, step: 'any', inputmode: 'decimal', min: info.min, max: info.max,
        placeholder: info.def !== undefined ? `default ${info.def}` : null });
    } else {
      input = el('input', { type: 'text', id, spellcheck: 'false', placeholder: info.placeholder, class: info.mono ? 'mono' : null,
        autocapitalize: info.type === 'code' ? 'characters' : null, maxlength: info.type === 'code' ? 5 : null });
    }
    input.value = value === undefined ? '' : value;
    // A message that is there but empty stays empty; only a missing one gets the default text.
    if (info.type === 'body' && value !== undefined && value === '') input.placeholder = '(no message text)';
    if (value !== undefined && value.trim() !== '' && input.value === '') input.dataset.unreadable = value;
    return input;
  }

  function openEditor(set, kind) {
    const isNew = !set;
    kind = set ? set.kind : kind;
    const fields = set ? Object.assign({}, set.fields) : {};
    // amr_emails is no longer written: its addresses join the recording recipients.
    let merged = false;
    if (!emptyEmails(fields.amr_emails)) {
      fields.mp3_emails = splitEmails(fields.mp3_emails).concat(splitEmails(fields.amr_emails)).join(', ');
      merged = true;
    }
    const inputs = {};
    const known = knownFields(kind);
    const fieldsets = GROUPS(kind).map(([title, keys, intro]) => el('fieldset', {},
      el('legend', {}, title),
      intro ? el('p', { class: 'muted small' }, intro) : null,
      el('div', { class: 'fields' }, keys.map((key) => {
        const info = FIELDS[key];
        const id = 'ts-' + key;
        const input = buildInput(key, info, fields[key], id);
        inputs[key] = input;
        const hints = [info.hint];
        if (info.min !== undefined && info.max !== undefined) hints.push(`Range ${info.min} to ${info.max}.`);
        if (input.dataset.unreadable) hints.push(`Stored value “${input.dataset.unreadable}” is not valid.`);
        if (key === 'mp3_emails' && merged) hints.push('Includes the addresses of the old amr_emails field.');
        const wide = info.type === 'emails' || info.type === 'body' || key === 'description' || key === 'email_subject' || info.mono;
        if (info.type === 'flag') {
          return el('div', { class: 'field' }, el('label', { class: 'switch', for: id }, input, info.label));
        }
        return el('div', { class: 'field' + (wide ? ' wide' : '') },
          el('label', { for: id }, info.label, info.required ? el('span', { class: 'req', title: 'required' }, ' *') : null),
          input,
          hints.filter(Boolean).length ? el('div', { class: 'hint' }, hints.filter(Boolean).join(' ')) : null,
          el('div', { class: 'hint error-text', id: id + '-error' }));
      }))));
    const others = Object.entries(fields).filter(([k]) => !known.has(k) && k !== 'amr_emails');
    if (others.length) {
      fieldsets.push(el('fieldset', {}, el('legend', {}, 'Other fields (kept as they are)'),
        el('div', { class: 'table-wrap' }, el('table', {}, el('tbody', {}, others.map(([k, v]) =>
          el('tr', {}, el('td', {}, el('code', {}, k)), el('td', { class: 'break' }, v === '' ? '(empty)' : v))))))));
    }
    $('#editor-fields').replaceChildren(...fieldsets);
    const name = set ? plannedNames().get(set.id) : KINDS[kind].prefix + (sets.filter((s) => s.kind === kind).length + 1);
    $('#editor-title').textContent = isNew ? `New ${KINDS[kind].one} (${name})` : `Edit ${KINDS[kind].one} ${name}`;
    editing = { set, kind, inputs, isNew, fields, merged };
    editorDirty = false;
    $('#list-panel').classList.add('hidden');
    $('#file-panel').classList.add('hidden');
    $('#save-bar').classList.add('hidden');
    $('#editor-panel').classList.remove('hidden');
    window.scrollTo(0, 0);
    inputs.description.focus();
  }

  function closeEditor() {
    editing = null;
    editorDirty = false;
    $('#editor-panel').classList.add('hidden');
    $('#list-panel').classList.remove('hidden');
    $('#file-panel').classList.remove('hidden');
    $('#save-bar').classList.remove('hidden');
  }

  // Checks the editor; returns the new field object or null after marking the errors.
  function editorResult() {
    const { inputs, fields, kind, set } = editing;
    const errors = {};
    const values = {};
    for (const [key, input] of Object.entries(inputs)) {
      const info = FIELDS[key];
      let v;
      if (info.type === 'flag') {
        const was = fields[key];
        const wasOn = was !== undefined && was.trim() !== '' ? Number(was) !== 0 : null;
        v = wasOn === input.checked ? was : (input.checked ? '1' : '0');
        if (was === undefined && !input.checked) v = '';
      } else if (info.type === 'emails') {
        v = splitEmails(input.value).join(', ');
        if (input.value.trim() === 'None' && key === 'mp3_emails') v = 'None';
        const bad = splitEmails(input.value).filter((a) => !/^[^\s@]+@[^\s@]+$/.test(a));
        if (bad.length) errors[key] = `Not an e-mail address: ${bad.join(', ')}`;
      } else if (info.type === 'body') {
        v = input.value.replace(/\r\n?/g, '\n').replace(/\s+$/, '');
      } else if (info.type === 'select') {
        v = input.value;
      } else {
        v = input.value.trim();
        if (info.type === 'dec') {
          if (input.validity.badInput) errors[key] = 'Enter a number.';
          else if (v === '' && info.required) errors[key] = 'Required.';
          else if (v !== '' && !isDecimal(v)) errors[key] = 'Enter a number.';
          else if (v !== '' && info.positive && !(Number(v) > 0)) errors[key] = 'Must be above 0.';
          else if (v !== '' && info.min !== undefined && Number(v) < info.min) errors[key] = `At least ${info.min}.`;
          else if (v !== '' && info.max !== undefined && Number(v) > info.max) errors[key] = `At most ${info.max}.`;
        } else if (info.type === 'code') {
          v = v.toUpperCase();
          if (!/^[0-9A-F]{5}$/.test(v)) errors[key] = 'Five digits 0–9 or A–F.';
        } else if (info.required && v === '') {
          errors[key] = 'Required.';
        }
      }
      if (!errors[key] && badPercent(v)) errors[key] = 'A single % cannot be stored; write %% for a percent sign.';
      values[key] = v;
    }
    if ((values.exclude_from === '') !== (values.exclude_to === '')) {
      errors[values.exclude_from === '' ? 'exclude_from' : 'exclude_to'] = 'Give both times, or neither.';
    }
    if (!errors.description) {
      const mine = cleanDescription(values.description, values.cvn_tone_id);
      const twin = sets.find((s) => s !== set && cleanDescription(s.fields.description, s.fields.cvn_tone_id) === mine);
      if (twin) errors.description = `Another tone set (${plannedNames().get(twin.id)}) has this description.`;
    }
    for (const [key, input] of Object.entries(inputs)) {
      input.classList.toggle('invalid', Boolean(errors[key]));
      const box = document.getElementById(`ts-${key}-error`);
      if (box) box.textContent = errors[key] || '';
    }
    const bad = Object.keys(errors);
    if (bad.length) {
      inputs[bad[0]].focus();
      return null;
    }
    // Existing fields keep their place; new ones follow in form order. An emptied number goes
    // back to its default (the field is left out); an emptied text stays empty when it was there;
    // a choice left at its default is not added.
    const result = Object.assign({}, fields);
    delete result.amr_emails;
    for (const key of Object.keys(inputs)) {
      const v = values[key];
      const had = Object.prototype.hasOwnProperty.call(fields, key);
      const untouchedChoice = !had && FIELDS[key].type === 'select' && v === FIELDS[key].def;
      if (untouchedChoice || (v === '' && (!had || FIELDS[key].type === 'dec' || FIELDS[key].type === 'flag'))) delete result[key];
      else result[key] = v;
    }
    if (kind === 'five' && result.tone_type === undefined && editing.isNew) result.tone_type = 'fivetone';
    return result;
  }

  function applyEditor(event) {
    event.preventDefault();
    const result = editorResult();
    if (!result) return;
    const { set, kind, isNew } = editing;
    let target = set;
    if (isNew) {
      target = { id: nextId++, kind, origName: null, fields: result, status: 'new' };
      sets.push(target);
      // Keep the kinds together in the list order.
      sets.sort((a, b) => KIND_ORDER.indexOf(a.kind) - KIND_ORDER.indexOf(b.kind));
    } else {
      const changed = JSON.stringify(set.fields) !== JSON.stringify(result);
      if (!changed) { closeEditor(); return; }
      set.fields = result;
      if (set.status !== 'new') set.status = 'edited';
    }
    setDirty(true);
    closeEditor();
    render();
    const item = document.querySelector(`[data-set="${target.id}"]`);
    if (item) {
      item.scrollIntoView({ block: 'center' });
      item.classList.add('flash');
    }
  }

  function cancelEditor() {
    if (editorDirty && !window.confirm('Discard the changes to this tone set?')) return;
    const id = editing && editing.set ? editing.set.id : null;
    closeEditor();
    const item = id && document.querySelector(`[data-set="${id}"]`);
    if (item) item.scrollIntoView({ block: 'center' });
  }

  // ---- saving -------------------------------------------------------------------------------------

  function payload() {
    const names = plannedNames();
    const data = {};
    for (const kind of KIND_ORDER) {
      for (const set of sets.filter((s) => s.kind === kind)) {
        const fields = Object.assign({}, set.fields);
        if (!emptyEmails(fields.amr_emails)) {
          fields.mp3_emails = splitEmails(fields.mp3_emails).concat(splitEmails(fields.amr_emails)).join(', ');
        }
        delete fields.amr_emails;
        data[names.get(set.id)] = fields;
      }
    }
    return data;
  }

  async function save() {
    const choice = fileChoice();
    if (!choice) return;
    if (sets.length === 0 && !window.confirm(`Save ${choice.name} without any tone set?`)) return;
    if (opened && choice.name === opened.name && choice.key !== opened.key && opened.key === '' && choice.key !== '') {
      if (!window.confirm(`${choice.name} was opened without a key. Save it encrypted with the key now?`)) return;
    }
    const button = $('#save');
    button.disabled = true;
    message('', `Saving ${choice.name}…${choice.name === 'tones.cfg' ? ' The station reloads its tone sets, which can take a moment during an alert.' : ''}`);
    try {
      const answer = await hlv.post('/api/tones_json', { data: JSON.stringify(payload()), filename: choice.name, key: choice.key });
      if (!answer || answer.status !== 'success') {
        message('error', `Not saved: ${(answer && answer.message) || 'unexpected answer from the station'}`);
        hlv.toast('Tone sets not saved', 'error');
        return;
      }
      const names = plannedNames();
      for (const set of sets) { set.origName = names.get(set.id); set.status = null; }
      opened = choice;
      setDirty(false);
      render();
      const count = `${sets.length} tone set${sets.length === 1 ? '' : 's'}`;
      const how = choice.key ? ' encrypted with the key' : '';
      const live = choice.name === 'tones.cfg' ? ' The station listens for them now.' : '';
      message('ok', `Saved ${count} to ${choice.name}${how}.${live}`);
      hlv.toast('Tone sets saved', 'ok');
      loadFaults();
    } catch (err) {
      message('error', 'Not saved: ' + errorText(err));
      hlv.toast('Tone sets not saved', 'error');
    } finally {
      button.disabled = false;
    }
  }

  // ---- start ----------------------------------------------------------------------------------------

  hlv.topbar('editTones.html');
  $('#file-form').addEventListener('submit', openFile);
  $('#tonefile').addEventListener('input', updateSaveLabel);
  $('#tonekey').addEventListener('input', updateSaveLabel);
  $('#show-key').addEventListener('click', () => {
    const input = $('#tonekey');
    const show = input.type === 'password';
    input.type = show ? 'text' : 'password';
    $('#show-key').textContent = show ? 'Hide' : 'Show';
    $('#show-key').setAttribute('aria-pressed', String(show));
  });
  for (const button of document.querySelectorAll('[data-add]')) {
    button.addEventListener('click', () => openEditor(null, button.dataset.add));
  }
  $('#editor-form').addEventListener('submit', applyEditor);
  $('#editor-form').addEventListener('input', () => { editorDirty = true; });
  $('#editor-form').addEventListener('change', () => { editorDirty = true; });
  $('#editor-cancel').addEventListener('click', cancelEditor);
  $('#save').addEventListener('click', save);
  window.addEventListener('beforeunload', (event) => {
    if (dirty || editorDirty) { event.preventDefault(); event.returnValue = ''; }
  });
  const params = new URLSearchParams(window.location.search);
  if (params.get('tonefile')) $('#tonefile').value = params.get('tonefile');
  openFile();
})();
