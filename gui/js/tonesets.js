// The station's tone sets as the Live and Tuning pages draw them: every set it listens for now
// (GET /api/tone_sets, the tone table in use: a set left out for a value it cannot use is not
// there), with the frequencies and its relative tolerance. Kinds: "ab" (A then B tone), "long"
// (a long tone), "five" (a five-tone code, no fixed frequency).
'use strict';

const toneSets = (() => {
  // The detector's tolerance when a set names none (tone_tolerance, limited to 0.01..0.1).
  const DEFAULT_TOLERANCE = 0.02;

  // {tone_sets: [...]} of GET /api/tone_sets -> [{name, description, kind, tolerance, tones, code}]
  function fromStation(answer) {
    const list = answer && Array.isArray(answer.tone_sets) ? answer.tone_sets : [];
    return list.map((set) => ({
      name: String(set.name || ''),
      description: String(set.description || '').trim() || String(set.name || ''),
      kind: ['ab', 'long', 'five'].includes(set.kind) ? set.kind : 'ab',
      tolerance: Number.isFinite(set.tolerance) ? set.tolerance : DEFAULT_TOLERANCE,
      tones: (Array.isArray(set.tones) ? set.tones : [])
        .filter((t) => t && Number.isFinite(t.frequency) && t.frequency > 0)
        .map((t) => ({ label: String(t.label), frequency: t.frequency })),
      code: set.kind === 'five' ? String(set.code || '') : '',
    }));
  }

  async function load() {
    return fromStation(await hlv.api('/api/tone_sets'));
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

  return { DEFAULT_TOLERANCE, load, lines, lineLabel };
})();
