// A browser on another computer: the login page leads to the live page, and when the login
// ends while that page is open (a new password set on the station's computer), the page loses
// its live connection and goes back to the login page by itself.
//
//   node browser_login.js BASE_URL ARTEFACT_FOLDER PASSWORD
// Prints {"phase": "live"} once the page is live after the login, then the result when the page
// is back at the login page.
const path = require('path');
const { launch, openPage, main } = require('./browser');

main(async (url, artefacts, password) => {
  const browser = await launch();
  try {
    const page = await openPage(browser, `${url}/`);
    await page.waitForURL(/\/login\.html\?next=/);
    await page.fill('#password', password);
    await page.click('#login');
    await page.waitForURL(`${url}/`);
    await page.waitForFunction(() => document.querySelector('#conn-text')?.textContent === 'live');
    process.stdout.write(JSON.stringify({ phase: 'live' }) + '\n');
    await page.waitForURL(/\/login\.html\?next=/, { timeout: 30000 });
    await page.screenshot({ path: path.join(artefacts, 'login-after-password-change.png') });
    return { url: page.url() };
  } finally {
    await browser.close();
  }
});
