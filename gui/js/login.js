// Login page: posts the GUI password and then opens the page the user wanted (the "next"
// parameter, a path of this server only).
'use strict';

(() => {
  const { $ } = hlv;

  // Only a path on this server: it starts with one "/" (not "//" or "/\", which browsers read as
  // another host) and holds no control characters.
  function localTarget(next) {
    if (typeof next !== 'string' || !/^\/(?![/\\])/.test(next) || /[\u0000-\u001f\u007f]/.test(next)) return '/';
    return next;
  }
  const target = localTarget(new URLSearchParams(location.search).get('next'));

  function show(text) {
    const box = $('#login-message');
    box.textContent = text;
    box.classList.toggle('hidden', !text);
  }

  hlv.api('/api/login_status').then((s) => {
    if (!s.remote || s.logged_in) location.replace(target);
  }).catch((err) => show(err.message));

  $('#login-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const button = $('#login');
    button.disabled = true;
    show('');
    try {
      await hlv.post('/api/login', { password: $('#password').value });
      location.replace(target);
    } catch (err) {
      show(err.message || 'Login failed');
      $('#password').select();
    } finally {
      button.disabled = false;
    }
  });
})();
