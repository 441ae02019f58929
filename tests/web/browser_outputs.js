// The Outputs page in a real browser: the stored settings come without their secrets, a webhook
// with a plain-http address is refused with the station's reason, a new webhook and a changed
// e-mail address are saved, and a stored secret stays when its placeholder is posted back.
//
//   node browser_outputs.js BASE_URL ARTEFACT_FOLDER
const { launch, openPage, main, shoot } = require('./browser');

main(async (url, artefacts) => {
  const browser = await launch();
  try {
    const page = await openPage(browser, `${url}/outputs.html`);
    await page.locator('.webhook').first().waitFor({ state: 'visible' });
    const shownSecret = await page.locator('.hook-secret').first().inputValue();
    const shownPassword = await page.locator('#mqtt_password').inputValue();
    const html = await page.content();

    await page.fill('#admin_email', 'duty@example.org');
    await page.click('#add-webhook');
    const added = page.locator('.webhook').last();
    await added.locator('.hook-name').fill('chat');
    await added.locator('.hook-url').fill('http://chat.example.org/hook');
    await added.locator('.hook-event[value="recording"]').uncheck();
    await page.click('#save');
    await page.locator('#result.error').waitFor({ state: 'visible' });
    const refused = (await page.locator('#result').innerText()).trim();

    await added.locator('.hook-url').fill('https://chat.example.org/hook');
    await added.locator('.hook-secret').fill('new chat secret');
    await page.click('#save');
    await page.locator('#result.ok').waitFor({ state: 'visible' });
    const saved = (await page.locator('#result').innerText()).trim();
    await page.locator('.webhook').nth(1).waitFor({ state: 'visible' });
    await shoot(page, artefacts, 'outputs');
    const secretsAfter = await page.locator('.hook-secret').evaluateAll((inputs) => inputs.map((i) => i.value));
    return { shownSecret, shownPassword, html, refused, saved, secretsAfter, errors: page.halvoraErrors };
  } finally {
    await browser.close();
  }
});
