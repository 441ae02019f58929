// The station's tone sets as the Live and Tuning pages draw them: every set with the frequencies
// it listens for and its relative tolerance. Read from GET /api/tones_json, which answers
// [sections as JSON text, API key]; each section is one set, its name deciding the kind:
// "long" anywhere in the name: a long tone (longtone); a name beginning with "FiveTone" or
// tone_type "fivetone": a five-tone code (no fixed frequency); anything else: A then B tone.
'use strict';

const toneSets = (() => {
  // The detector's tolerance when a set names none (tone_tolerance, limited to 0.01..0.1).
  const DEFAULT_TOLERANCE = 0.02;

  function number(value) {
    const n = typeof value === 'number' ? value : parseFloat(String(value === undefined ? '' : value).trim());
    return Number.isFinite(n) ? n : null;
  }

  function tolerance(value) {
    const n = number(value);
    return n === null ? DEFAULT_TOLERANCE : Math.min(0.1, Math.max(0.01, n));
  }

  function kindOf(name, fields) {
    if (/long/i.test(name)) return 'long';
    if (name.startsWith('FiveTone') || String(fields.tone_type || '').trim() === 'fivetone') return 'five';
    return 'ab';
  }

  // sections: {sectionName: {field: value}} (or its JSON text) -> [{name, description, kind, tolerance, tones, code}]
  // tones: [{label: 'A'|'B'|'Long', frequency}] holding only frequencies above 0.
  function parse(sections) {
    const object = typeof sections === 'string' ? (sections.trim() ? JSON.parse(sections) : {}) : (sections || {});
    const sets = [];
    for (const [name, raw] of Object.entries(object)) {
      if (!raw || typeof raw !== 'object') continue;
      const fields = {};
      for (const [key, value] of Object.entries(raw)) fields[key.toLowerCase()] = value;
      const kind = kindOf(name, fields);
      const tones = [];
      const add = (label, value) => {
        const f = number(value);
        if (f !== null && f > 0) tones.push({ label, frequency: f });
      };
      if (kind === 'ab') { add('A', fields.atone); add('B', fields.btone); }
      if (kind === 'long') add('Long', fields.longtone);
      const description = String(fields.description || '').trim() || name;
      sets.push({ name, description, kind, tolerance: tolerance(fields.tone_tolerance), tones,
        code: kind === 'five' ? String(fields.code || '') : '' });
    }
    return sets;
  }

  async function load() {
    const answer = await hlv.api('/api/tones_json');
    return parse(Array.isArray(answer) ? answer[0] : '');
  }

  // One entry per distinct frequency: [{frequency, tolerance (the widest), names: ["Engine 1 A", ...]}], low to high.
  function lines(sets) {
    const byFrequency = new Map();
    for (const set of sets) {
      for (const tone of set.tones) {
        const key = tone.frequency.toFixed(1);
        const entry = byFrequency.get(key) || { frequency: tone.frequency, tolerance: 0, names: [] };
        entry.tolerance = Math.max(entry.tolerance, set.tolerance);
        entry.names.push(set.kind === 'long' ? set.description : `${set.description} ${tone.label}`);
        byFrequency.set(key, entry);
      }
    }
    return [...byFrequency.values()].sort((a, b) => a.frequency - b.frequency);
  }

  // A short label for a line: its first name, and how many more share the frequency.
  function lineLabel(line, max) {
    let first = line.names[0];
    if (first.length > max) first = first.slice(0, max - 1) + '…';
    return line.names.length > 1 ? `${first} +${line.names.length - 1}` : first;
  }

  return { DEFAULT_TOLERANCE, parse, load, lines, lineLabel };
})();
