// Outputs page: outputs.cfg as a form (audio health, webhooks, MQTT), checked by the station when
// saved. Secrets come as the placeholder and go back as it to keep the stored one.
'use strict';

(() => {
  const { el, $ } = hlv;
  const EVENTS = ['page', 'recording', 'health'];
  let hookCount = 0;

  function webhookBlock(hook) {
    const n = hookCount++;
    const field = (label, input, hint) => el('div', { class: 'field' },
      el('label', { for: input.id }, label), input, hint ? el('div', { class: 'hint' }, hint) : null);
    const block = el('fieldset', { class: 'webhook panel', 'data-previous-name': hook.name || '' },
      el('legend', {}, hook.name ? `Webhook ${hook.name}` : 'New webhook'),
      field('Name', el('input', { type: 'text', id: `hook-name-${n}`, class: 'hook-name', value: hook.name || '' })),
      field('Address (https://)', el('input', { type: 'text', id: `hook-url-${n}`, class: 'hook-url', value: hook.url || '' })),
      field('Secret (signs each post)', el('input', { type: 'password', id: `hook-secret-${n}`, class: 'hook-secret',
        autocomplete: 'new-password', value: hook.secret || '' })),
      field('Only these tone sets', el('input', { type: 'text', id: `hook-sets-${n}`, class: 'hook-sets',
        value: (hook.tone_sets || []).join(', '), placeholder: 'every tone set' }), 'Descriptions, separated by commas.'),
      el('div', { class: 'field' }, ...EVENTS.map((e) => el('label', {},
        el('input', { type: 'checkbox', class: 'hook-event', value: e, checked: !hook.events || hook.events.includes(e) }), ` ${e} `))),
      el('button', { type: 'button', class: 'remove-webhook', onclick: () => block.remove() }, 'Remove'));
    return block;
  }

  function show(form) {
    $('#admin_email').value = form.admin_email || '';
    $('#gui_address').value = form.gui_address || '';
    $('#no_audio_seconds').value = form.no_audio_seconds;
    $('#stuck_tone_seconds').value = form.stuck_tone_seconds;
    const m = form.mqtt || {};
    $('#mqtt_host').value = m.host || '';
    $('#mqtt_port').value = m.port || '';
    $('#mqtt_tls').checked = !!m.tls;
    $('#mqtt_username').value = m.username || '';
    $('#mqtt_password').value = m.password || '';
    $('#mqtt_topic_prefix').value = m.topic_prefix || '';
    $('#webhooks').replaceChildren(...(form.webhooks || []).map(webhookBlock));
  }

  function collect() {
    return {
      admin_email: $('#admin_email').value.trim(),
      gui_address: $('#gui_address').value.trim(),
      no_audio_seconds: $('#no_audio_seconds').value,
      stuck_tone_seconds: $('#stuck_tone_seconds').value,
      mqtt: {
        host: $('#mqtt_host').value.trim(), port: $('#mqtt_port').value, tls: $('#mqtt_tls').checked,
        username: $('#mqtt_username').value, password: $('#mqtt_password').value,
        topic_prefix: $('#mqtt_topic_prefix').value.trim(),
      },
      webhooks: [...document.querySelectorAll('.webhook')].map((block) => ({
        name: block.querySelector('.hook-name').value.trim(),
        previous_name: block.dataset.previousName,
        url: block.querySelector('.hook-url').value.trim(),
        secret: block.querySelector('.hook-secret').value,
        tone_sets: block.querySelector('.hook-sets').value,
        events: [...block.querySelectorAll('.hook-event')].filter((c) => c.checked).map((c) => c.value),
      })),
    };
  }

  function result(text, kind) {
    const box = $('#result');
    box.className = `notice result ${kind}`;
    box.textContent = text;
  }

  async function load() {
    show(await hlv.api('/api/outputs'));
  }

  $('#add-webhook').addEventListener('click', () => $('#webhooks').append(webhookBlock({})));
  $('#outputs-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    try {
      await hlv.post('/api/outputs', collect());
      result('Saved. The outputs are in use.', 'ok');
      await load();
    } catch (err) {
      result(`Not saved: ${(err.body && err.body.error) || err.message}`, 'error');
    }
  });

  hlv.topbar('outputs.html');
  load().catch((err) => result(`outputs.cfg could not be read: ${err.message}`, 'error'));
})();
