// Pieces shared by the live charts of the Live and Tuning pages (uPlot): fixed-size rolling
// series, colours that follow the light or dark theme, tone-set windows drawn on a frequency
// axis, and charts that follow their container's width.
'use strict';

const liveChart = (() => {
  // Columns of equal length that keep at most `capacity` rows: once full, every new row moves
  // the others down by one in place, so the arrays handed to uPlot are never reallocated.
  class Rolling {
    constructor(capacity, columns) {
      this.capacity = capacity;
      this.columns = Array.from({ length: columns }, () => []);
    }
    push(...values) {
      const full = this.columns[0].length >= this.capacity;
      for (let i = 0; i < this.columns.length; i++) {
        const column = this.columns[i];
        if (full) { column.copyWithin(0, 1); column[column.length - 1] = values[i]; } else column.push(values[i]);
      }
    }
    get length() { return this.columns[0].length; }
    last(column) { const c = this.columns[column]; return c.length ? c[c.length - 1] : undefined; }
  }

  function cssVar(name) {
    return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  }

  const dark = () => window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches;

  function colours() {
    const d = dark();
    return {
      text: cssVar('--muted') || '#5d6575',
      grid: cssVar('--line') || '#d9dde4',
      frequency: d ? '#64a5f0' : '#1565c0',
      level: d ? '#66bb6a' : '#2e7d32',
      levelFill: d ? 'rgba(102,187,106,.15)' : 'rgba(46,125,50,.12)',
      squelch: d ? '#ff6e6e' : '#c62828',
      band: d ? 'rgba(255,183,77,.16)' : 'rgba(178,106,0,.12)',
      bandLine: d ? 'rgba(255,183,77,.75)' : 'rgba(178,106,0,.7)',
      bandText: d ? '#ffb74d' : '#8a5200',
      outside: d ? '#ffb74d' : '#e65100',
    };
  }

  function axis(c, extra) {
    return Object.assign({
      stroke: c.text,
      grid: { stroke: c.grid, width: 1 },
      ticks: { stroke: c.grid, width: 1 },
      font: '11px system-ui, sans-serif',
      labelFont: '11px system-ui, sans-serif',
    }, extra || {});
  }

  // A time axis labelled with the clock time (hh:mm:ss); `labels: false` keeps only the grid.
  function timeAxis(c, labels) {
    const two = (n) => String(n).padStart(2, '0');
    const clock = (v) => { const d = new Date(v * 1000); return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`; };
    return axis(c, labels === false
      ? { size: 6, values: (u, splits) => splits.map(() => ''), space: 70 }
      : { size: 30, space: 70, values: (u, splits) => splits.map(clock) });
  }

  // The rolling time axis: always the last `seconds` before the newest row (or now).
  function timeRange(seconds) {
    return (u, min, max) => {
      const end = max === null || max === undefined ? Date.now() / 1000 : max;
      return [end - seconds, end];
    };
  }

  // Draws each tone line as a band of ± its tolerance with a dashed centre line and a label,
  // clipped to the plot area. lines: toneSets.lines(...).
  function drawToneBands(u, lines, c, options) {
    if (!lines.length) return;
    const { ctx, bbox } = u;
    const ratio = window.devicePixelRatio || 1;
    const labels = !options || options.labels !== false;
    ctx.save();
    ctx.beginPath();
    ctx.rect(bbox.left, bbox.top, bbox.width, bbox.height);
    ctx.clip();
    ctx.font = `${Math.round(10.5 * ratio)}px system-ui, sans-serif`;
    ctx.textBaseline = 'bottom';
    ctx.textAlign = 'left';
    let lastLabelY = -Infinity;
    // From the highest line down, so labels are placed from the top of the plot.
    for (let i = lines.length - 1; i >= 0; i--) {
      const line = lines[i];
      const yTop = u.valToPos(line.frequency * (1 + line.tolerance), 'y', true);
      const yBottom = u.valToPos(line.frequency * (1 - line.tolerance), 'y', true);
      const y = u.valToPos(line.frequency, 'y', true);
      if (yBottom < bbox.top || yTop > bbox.top + bbox.height) continue;
      ctx.fillStyle = c.band;
      ctx.fillRect(bbox.left, yTop, bbox.width, Math.max(1, yBottom - yTop));
      ctx.strokeStyle = c.bandLine;
      ctx.lineWidth = ratio;
      ctx.setLineDash([4 * ratio, 4 * ratio]);
      ctx.beginPath();
      ctx.moveTo(bbox.left, y);
      ctx.lineTo(bbox.left + bbox.width, y);
      ctx.stroke();
      const labelHeight = 12 * ratio;
      if (labels && y - labelHeight >= bbox.top - 2 && y - lastLabelY >= labelHeight) {
        const max = bbox.width > 500 * ratio ? 34 : 20;
        ctx.fillStyle = c.bandText;
        ctx.fillText(`${toneSets.lineLabel(line, max)} · ${formatHz(line.frequency)}`, bbox.left + 4 * ratio, y - 2 * ratio);
        lastLabelY = y;
      }
    }
    ctx.restore();
  }

  // A horizontal line across the plot at value v of scale `scale`, labelled at the right.
  function drawLevelLine(u, v, colour, label, scale) {
    if (v === null || v === undefined || !Number.isFinite(v)) return;
    const { ctx, bbox } = u;
    const ratio = window.devicePixelRatio || 1;
    const y = Math.round(u.valToPos(v, scale || 'y', true));
    if (y < bbox.top || y > bbox.top + bbox.height) return;
    ctx.save();
    ctx.strokeStyle = colour;
    ctx.lineWidth = 2 * ratio;
    ctx.setLineDash([6 * ratio, 4 * ratio]);
    ctx.beginPath();
    ctx.moveTo(bbox.left, y);
    ctx.lineTo(bbox.left + bbox.width, y);
    ctx.stroke();
    if (label) {
      ctx.font = `600 ${Math.round(10.5 * ratio)}px system-ui, sans-serif`;
      ctx.fillStyle = colour;
      ctx.textAlign = 'right';
      ctx.textBaseline = y - bbox.top > 14 * ratio ? 'bottom' : 'top';
      ctx.fillText(label, bbox.left + bbox.width - 4 * ratio, y + (ctx.textBaseline === 'top' ? 3 : -3) * ratio);
    }
    ctx.restore();
  }

  function formatHz(f) {
    return `${Number.isInteger(f) ? f : f.toFixed(1)} Hz`;
  }

  // Keeps charts as wide as `container` (each chart: {chart, height}), and redraws on a theme change.
  function followWidth(container, getCharts) {
    let width = 0;
    const resize = () => {
      const w = Math.floor(container.clientWidth);
      if (!w || w === width) return;
      width = w;
      for (const { chart, height } of getCharts()) chart.setSize({ width: w, height: height() });
    };
    if (window.ResizeObserver) new ResizeObserver(resize).observe(container);
    window.addEventListener('resize', resize);
    return { width: () => Math.max(200, Math.floor(container.clientWidth) || 600), resize: () => { width = 0; resize(); } };
  }

  // Calls redraw at most once per animation frame (and not at all while the tab is hidden).
  function scheduler(redraw) {
    let pending = false;
    return () => {
      if (pending) return;
      pending = true;
      requestAnimationFrame(() => { pending = false; redraw(); });
    };
  }

  return { Rolling, colours, axis, timeAxis, timeRange, drawToneBands, drawLevelLine, formatHz, followWidth, scheduler, dark };
})();
