// Message page: an e-mail sent through the station's mail settings, optionally with a recording
// attached, and (for installations that offer it) a diagnostic bundle sent to a support ticket.
'use strict';

(() => {
  const { el, $ } = hlv;
  const ADDRESS = /^[^\s@,]+@[^\s@,]+$/;

  // ---- recordings to attach -----------------------------------------------------------------

  async function loadRecordings() {
    const select = $('#attach');
    const hint = $('#attach-hint');
    try {
      let names = await hlv.api('/api/audio_files');
      if (typeof names === 'string') names = JSON.parse(names);
      const recs = (Array.isArray(names) ? names : []).filter((n) => typeof n === 'string')
        .map(hlv.recording).filter((r) => r.playable)
        .sort((a, b) => (a.date && b.date ? b.date - a.date : a.date ? -1 : b.date ? 1 : 0) ||
          (a.name < b.name ? 1 : a.name > b.name ? -1 : 0));
      select.replaceChildren(el('option', { value: '' }, 'No attachment'), ...recs.map((r) => el('option', { value: r.name },
        r.description && r.date ? `${r.description} – ${r.date.toLocaleString()} (${r.ext.toUpperCase()})` : r.name)));
      hint.textContent = recs.length ? 'Optional: one recording of a received page.' : 'There are no recordings to attach yet.';
    } catch (err) {
      hint.textContent = `The recordings could not be listed: ${err.message}`;
    }
  }

  // ---- results ------------------------------------------------------------------------------

  function showResult(box, kind, title, ...lines) {
    box.className = `notice result ${kind}`;
    box.replaceChildren(el('strong', {}, title), ...lines.filter(Boolean).map((l) => el('div', { class: 'result-text' }, l)));
  }

  // A counter beside the button while the station works on the request.
  function busy(button, label, text) {
    const started = Date.now();
    button.disabled = true;
    label.textContent = text;
    const timer = setInterval(() => { label.textContent = `${text} ${Math.round((Date.now() - started) / 1000)} s`; }, 1000);
    return () => { clearInterval(timer); label.textContent = ''; button.disabled = false; };
  }

  const unavailable = (err) => err instanceof hlv.RequestError && (err.status === 404 || err.status === 405);

  // ---- e-mail -------------------------------------------------------------------------------

  function addresses() {
    return $('#to').value.split(',').map((a) => a.trim()).filter(Boolean);
  }

  async function sendMail(event) {
    event.preventDefault();
    const to = addresses();
    const toField = $('#to');
    const bad = to.filter((a) => !ADDRESS.test(a));
    toField.classList.toggle('invalid', !to.length || bad.length > 0);
    if (!to.length) { hlv.toast('Enter at least one address.', 'error'); toField.focus(); return; }
    if (bad.length) { hlv.toast(`Not an e-mail address: ${bad.join(', ')}`, 'error'); toField.focus(); return; }
    const subject = $('#subject').value;
    const body = $('#body').value;
    if (!subject.trim() && !body.trim()) { hlv.toast('Write a subject or a message.', 'error'); $('#subject').focus(); return; }

    const result = $('#mail-result');
    result.classList.add('hidden');
    const done = busy($('#send'), $('#sending'), 'Sending… the station tries up to three times.');
    try {
      const answer = await hlv.post('/api/mail', { to: to.join(','), subject, body, attach: $('#attach').value });
      const ok = answer && answer.status === 'success';
      showResult(result, ok ? 'ok' : 'error', ok ? 'Sent.' : 'Not sent.',
        answer && answer.message ? String(answer.message) : (ok ? '' : 'The station gave no reason.'));
      hlv.toast(ok ? 'E-mail sent.' : 'The e-mail was not sent.', ok ? 'ok' : 'error');
    } catch (err) {
      showResult(result, 'error', 'Not sent.', err.message);
      hlv.toast('The e-mail was not sent.', 'error');
    } finally {
      done();
    }
  }

  // ---- diagnostics --------------------------------------------------------------------------

  async function loadSupportStatus() {
    try {
      const status = await hlv.api('/api/support_upload_status');
      $('#support').classList.toggle('hidden', !(status && status.visible === true));
    } catch (err) {
      $('#support').classList.add('hidden');  // not offered by this station
    }
  }

  function detailText(detail) {
    if (detail === undefined || detail === null || detail === '') return '';
    return 'Details: ' + (typeof detail === 'string' ? detail : JSON.stringify(detail, null, 2));
  }

  async function sendDiagnostics(event) {
    event.preventDefault();
    const field = $('#ticket');
    const value = field.value.trim();
    const valid = /^\d+$/.test(value) && Number(value) >= 1;
    field.classList.toggle('invalid', !valid);
    if (!valid) { hlv.toast('Enter the ticket number (a whole number from 1).', 'error'); field.focus(); return; }

    const result = $('#support-result');
    result.classList.add('hidden');
    const done = busy($('#support-send'), $('#support-sending'), 'Packing and sending…');
    try {
      const answer = await hlv.post('/api/support_upload', { ticket_id: Number(value) });
      if (answer && answer.ok) {
        showResult(result, 'ok', 'Diagnostics sent.', answer.message || '');
        hlv.toast('Diagnostics sent to support.', 'ok');
      } else {
        showResult(result, 'error', 'Not sent.', (answer && answer.error) || 'The station gave no reason.', detailText(answer && answer.detail));
      }
    } catch (err) {
      const body = err.body && typeof err.body === 'object' ? err.body : {};
      if (unavailable(err) && !('ok' in body)) {
        showResult(result, 'warn', 'Not available.', 'This station cannot send diagnostics.');
      } else {
        showResult(result, 'error', 'Not sent.', body.error || err.message, detailText(body.detail));
      }
      hlv.toast('The diagnostics were not sent.', 'error');
    } finally {
      done();
    }
  }

  $('#mail-form').addEventListener('submit', sendMail);
  $('#support-form').addEventListener('submit', sendDiagnostics);
  $('#to').addEventListener('input', () => $('#to').classList.remove('invalid'));
  $('#ticket').addEventListener('input', () => $('#ticket').classList.remove('invalid'));

  hlv.topbar('adminMessage.html');
  loadRecordings();
  loadSupportStatus();
})();
