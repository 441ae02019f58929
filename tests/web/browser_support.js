// The Message page's "Send diagnostics" form in a real browser: a ticket number that is not one
// is refused on the page, a good one sends the bundle and the page shows the answer.
//
//   node browser_support.js BASE_URL ARTEFACT_FOLDER
const { launch, openPage, main, shoot } = require('./browser');

main(async (url, artefacts) => {
  const browser = await launch();
  try {
    const page = await openPage(browser, `${url}/adminMessage.html`);
    await page.locator('#support').waitFor({ state: 'visible' });
    await page.fill('#ticket', '4.5');
    await page.click('#support-send');
    const refusedFraction = await page.locator('#ticket').evaluate((el) => el.classList.contains('invalid'));

    await page.fill('#ticket', '42');
    await page.click('#support-send');
    const result = page.locator('#support-result');
    await result.waitFor({ state: 'visible', timeout: 60000 });
    await shoot(page, artefacts, 'adminMessage-support');
    return { refusedFraction, result: (await result.innerText()).trim(), errors: page.halvoraErrors };
  } finally {
    await browser.close();
  }
});
