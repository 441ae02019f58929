// The settings page and the tone-set page in a real browser: edit and save settings (a stored
// password stays hidden and kept), then add, move and delete tone sets and save them, plain and
// encrypted with a key.
//
//   node browser_editors.js BASE_URL ARTEFACT_FOLDER STORED_PASSWORD STORED_API_KEY
const { launch, openPage, main, shoot } = require('./browser');


async function settings(browser, url, artefacts, password, apiKey) {
  const page = await openPage(browser, `${url}/editConfig.html`);
  await page.locator('#settings-form').waitFor();
  const passwordShown = await page.locator('#f-email_pwd').inputValue();
  const keyShown = await page.locator('#f-cvn_api_key').inputValue();
  const secretsInPage = () => page.evaluate((secrets) => {
    const values = [...document.querySelectorAll('input, select')].map((i) => i.value).join('\n');
    const text = document.documentElement.outerHTML + values;
    return secrets.some((secret) => text.includes(secret) || text.includes(btoa(secret)));
  }, [password, apiKey]);
  const passwordInPage = await secretsInPage();

  let posts = 0;
  page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/api/config_json')) posts += 1; });
  await page.locator('#f-tone_offset').fill('0.015');
  await page.locator('#f-instance_id').fill('Engine House 7');
  await page.locator('#f-log_level').selectOption('DEBUG');
  await page.locator('#f-auto_threshold_enabled').check();
  await page.locator('#f-email_port').fill('70000');
  await page.locator('#f-udp_audio_allowed_senders').fill('192.168.1.20, 192.168.1.300');
  await page.locator('#save').click();
  const portError = await page.locator('#f-email_port-error').textContent();
  const sendersError = await page.locator('#f-udp_audio_allowed_senders-error').textContent();
  const postedWithBadPort = posts > 0;

  await page.locator('#f-email_port').fill('2525');
  await page.locator('#f-udp_audio_allowed_senders').fill('192.168.1.20, 192.168.1.21:5004');
  const posted = page.waitForResponse((r) => r.url().endsWith('/api/config_json') && r.request().method() === 'POST');
  await page.locator('#save').click();
  const answer = await (await posted).json();
  await page.locator('#save-message', { hasText: 'Settings saved' }).waitFor();
  await page.locator('#instance', { hasText: 'Engine House 7' }).waitFor();
  const version = await page.evaluate(() => fetch('/api/version').then((r) => r.json()));
  await shoot(page, artefacts, 'editConfig');
  const secretsInPageAfterSave = await secretsInPage();
  return { passwordShown, keyShown, passwordInPage, secretsInPageAfterSave, portError, sendersError, postedWithBadPort, answer,
    version, errors: page.halvoraErrors };
}

const listed = (page) => page.locator('#groups li').evaluateAll((items) =>
  items.map((li) => `${li.querySelector('.badge').textContent} ${li.querySelector('.item-title').lastChild.textContent}`));

async function tones(browser, url, artefacts) {
  const page = await openPage(browser, `${url}/editTones.html`);
  page.on('dialog', (dialog) => dialog.accept());
  await page.locator('#groups li').nth(2).waitFor();

  // A new two-tone set: the missing B tone is refused, then it is added and moved to the top.
  await page.getByRole('button', { name: '+ Two-tone set' }).click();
  await page.locator('#ts-description').fill('Rescue 9');
  await page.locator('#ts-atone').fill('1234.5');
  await page.locator('#ts-text_emails').fill('crew@example.org,\nchief@example.org');
  await page.locator('#editor-apply').click();
  const missingB = await page.locator('#ts-btone-error').textContent();
  await page.locator('#ts-btone').fill('1700');
  await shoot(page, artefacts, 'editTones-editor');
  await page.locator('#editor-apply').click();
  const rescue = page.locator('#groups li', { hasText: 'Rescue 9' });
  await rescue.getByRole('button', { name: 'Move up' }).click();
  await rescue.getByRole('button', { name: 'Move up' }).click();
  await page.locator('#groups li', { hasText: 'Ladder 2' }).getByRole('button', { name: 'Delete' }).click();

  let saved = page.waitForResponse((r) => r.url().endsWith('/api/tones_json') && r.request().method() === 'POST');
  await page.locator('#save').click();
  const answer = await (await saved).json();
  await page.locator('#save-message', { hasText: 'Saved 3 tone sets to tones.cfg' }).waitFor();
  await shoot(page, artefacts, 'editTones');

  // The same sets under another name, encrypted: a short key is refused in the page first.
  await page.locator('#tonefile').fill('secret.cfg');
  await page.locator('#tonekey').fill('short');
  await page.locator('#save').click();
  const shortKeyError = await page.locator('#tonekey-error').textContent();
  await page.locator('#tonekey').fill('k3y-2468');
  saved = page.waitForResponse((r) => r.url().endsWith('/api/tones_json') && r.request().method() === 'POST');
  await page.locator('#save').click();
  const encryptedAnswer = await (await saved).json();
  await page.locator('#save-message', { hasText: 'encrypted with the key' }).waitFor();

  // Opened again in a fresh page: with the key the sets come back, with a wrong key none.
  const again = await openPage(browser, `${url}/editTones.html`);
  await again.locator('#groups li').first().waitFor();
  await again.locator('#tonefile').fill('secret.cfg');
  await again.locator('#tonekey').fill('k3y-2468');
  await again.getByRole('button', { name: 'Open' }).click();
  await again.locator('#list-title', { hasText: 'secret.cfg (3)' }).waitFor();
  const reopened = await listed(again);
  await again.locator('#tonekey').fill('wrongkey');
  await again.getByRole('button', { name: 'Open' }).click();
  await again.locator('#list-title', { hasText: 'secret.cfg (0)' }).waitFor();
  const wrongKeyItems = await again.locator('#groups li').count();
  const wrongKeyNotice = await again.locator('#notices').textContent();
  return {
    missingB, answer, shortKeyError, encryptedAnswer, reopened, wrongKeyItems, wrongKeyNotice,
    errors: page.halvoraErrors.concat(again.halvoraErrors),
  };
}

main(async (url, artefacts, password, apiKey) => {
  const browser = await launch();
  try {
    const s = await settings(browser, url, artefacts, password, apiKey);
    const t = await tones(browser, url, artefacts);
    const errors = s.errors.concat(t.errors);
    delete s.errors;
    delete t.errors;
    return { settings: s, tones: t, errors };
  } finally {
    await browser.close();
  }
});
