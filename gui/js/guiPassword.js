// Settings page: the GUI password that other computers log in with. It is posted only from the
// station's own computer; the station answers 403 to anyone else.
'use strict';

(() => {
  const { $ } = hlv;
  const MIN_LENGTH = 8;
  const form = $('#gui-password-form');

  function message(text) {
    const box = $('#gui-password-message');
    box.textContent = text;
    box.classList.toggle('hidden', !text);
  }

  function showState() {
    hlv.api('/api/login_status').then((s) => {
      const state = $('#gui-password-state');
      state.className = 'notice ' + (s.password_set ? 'ok' : 'warn');
      state.textContent = s.password_set
        ? 'A GUI password is set: other computers must log in.'
        : 'No GUI password is set: other computers are refused.';
      if (s.remote) {
        state.textContent += ' The password can be changed only on the station\'s computer.';
        for (const control of form.querySelectorAll('input, button')) control.disabled = true;
      }
    }).catch((err) => message(err.message));
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const password = $('#gui-password').value;
    if ([...password].length < MIN_LENGTH) return message(`The password must have at least ${MIN_LENGTH} characters.`);
    if (password !== $('#gui-password-repeat').value) return message('The two passwords differ.');
    message('');
    const button = $('#gui-password-save');
    button.disabled = true;
    try {
      await hlv.post('/api/gui_password', { password });
      form.reset();
      hlv.toast('GUI password set.', 'ok');
      showState();
    } catch (err) {
      message(err.message);
    } finally {
      button.disabled = false;
    }
  });

  showState();
})();
