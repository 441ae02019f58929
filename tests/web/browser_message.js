// The Message page in a real browser sending a real e-mail: the form filled as an operator
// would (two addresses, a subject, a message, a recording attached), the answer shown, and a
// bad address refused before anything is sent.
//
//   node browser_message.js BASE_URL ARTEFACT_FOLDER RECORDING_NAME
const { launch, openPage, main, shoot } = require('./browser');

main(async (url, artefacts, recording) => {
  const browser = await launch();
  try {
    const page = await openPage(browser, `${url}/adminMessage.html`);
    const failed = [];
    page.on('response', (r) => { if (r.status() >= 400) failed.push(`${r.status()} ${new URL(r.url()).pathname}`); });
    await page.locator(`#attach option[value="${recording}"]`).waitFor({ state: 'attached' });
    await page.fill('#to', 'chief@example.org, not-an-address');
    await page.click('#send');
    const refusedInvalid = await page.locator('#to').evaluate((el) => el.classList.contains('invalid'));

    await page.fill('#to', 'chief@example.org, crew@example.org');
    await page.fill('#subject', 'Radio check');
    await page.fill('#body', 'Monthly test of the station.');
    await page.selectOption('#attach', recording);
    await page.click('#send');
    const result = page.locator('#mail-result');
    await result.waitFor({ state: 'visible', timeout: 60000 });
    await shoot(page, artefacts, 'adminMessage-sent');
    return {
      refusedInvalid,
      result: (await result.innerText()).trim(),
      sendEnabled: await page.locator('#send').isEnabled(),
      failed,
      // The browser reports every 4xx answer as a console error too; those are in `failed`.
      errors: page.halvoraErrors.filter((e) => !e.startsWith('console: Failed to load resource: the server responded with a status of 4')),
    };
  } finally {
    await browser.close();
  }
});
