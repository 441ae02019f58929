// The recordings, logs and message pages in a real browser: the recordings newest first with
// players whose files the server really sends, a known log line found by the search and followed
// as it is written, a log file that disappears between listing and viewing, and the recordings
// offered as attachments.
//
//   node browser_lists.js BASE_URL ARTEFACT_FOLDER LOG_FOLDER VANISHING_LOG MARKER
const fs = require('fs');
const path = require('path');
const { launch, openPage, main, shoot } = require('./browser');


// The browser reports every 4xx answer as a console error; a page showing a route's error
// answer on purpose (or probing a route this station may not offer) is not at fault for that.
const pageFaults = (page, allowed) => page.halvoraErrors.filter((e) =>
  !allowed.some((status) => e.startsWith(`console: Failed to load resource: the server responded with a status of ${status} `)));

async function recordings(browser, url, artefacts) {
  const page = await openPage(browser, `${url}/listAudio.html`);
  await page.locator('#rows tr[data-name]').first().waitFor();
  const rows = await page.locator('#rows tr[data-name]').evaluateAll((trs) => trs.map((tr) => ({
    name: tr.dataset.name,
    cells: [...tr.querySelectorAll('td')].slice(0, 3).map((td) => td.innerText.trim()),
    src: tr.querySelector('audio').getAttribute('src'),
    preload: tr.querySelector('audio').getAttribute('preload'),
    href: tr.querySelector('a[download]').getAttribute('href'),
    download: tr.querySelector('a[download]').getAttribute('download'),
  })));
  // What the players would receive, through the links as the page wrote them.
  const served = await page.evaluate((srcs) => Promise.all(srcs.map(async (src) => {
    const r = await fetch(src);
    return { status: r.status, type: r.headers.get('Content-Type'), bytes: (await r.arrayBuffer()).byteLength };
  })), rows.map((r) => r.src));
  // The browser itself decodes the newest one.
  const duration = await page.locator('#rows tr[data-name] audio').first().evaluate((audio) => new Promise((resolve) => {
    audio.addEventListener('loadedmetadata', () => resolve(audio.duration), { once: true });
    audio.addEventListener('error', () => resolve(-1), { once: true });
    audio.load();
  }));
  const otherHidden = await page.locator('#rows tr.rec-other').count();
  await page.locator('#show-other').check();
  const otherShown = await page.locator('#rows tr.rec-other').allInnerTexts();
  await page.locator('#show-other').uncheck();
  await page.locator('#toneset').selectOption('Rescue #2');
  const filtered = await page.locator('#rows tr[data-name]').evaluateAll((trs) => trs.map((tr) => tr.dataset.name));
  await page.locator('#toneset').selectOption('');
  await shoot(page, artefacts, 'listAudio');
  return { rows, served, duration, otherHidden, otherShown, filtered, errors: pageFaults(page, []) };
}

async function logs(browser, url, artefacts, logFolder, vanishing, marker) {
  const page = await openPage(browser, `${url}/showLog.html`);
  await page.locator('#file-title', { hasText: 'Halvora.log' }).waitFor();
  await page.locator('.log-line').first().waitFor();
  const listed = await page.locator('#files a').allInnerTexts();

  await page.locator('#search').fill(marker);
  await page.locator('.log-line', { hasText: `${marker}-1` }).waitFor();
  const found = await page.locator('.log-line').evaluateAll((lines) => lines.map((l) => ({ text: l.textContent, className: l.className })));

  // Follow the active log: a line written now shows up without reloading the page.
  await page.locator('#follow').check();
  const answer = await page.evaluate((data) => fetch('/api/test', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ data }),
  }).then((r) => r.json()), `${marker}-2`);
  const started = Date.now();
  await page.locator('.log-line', { hasText: `${marker}-2` }).waitFor({ timeout: 15000 });
  const followSeconds = (Date.now() - started) / 1000;
  const followed = await page.locator('.log-line').allInnerTexts();
  await page.locator('#follow').uncheck();
  await page.locator('#search').fill('');
  await shoot(page, artefacts, 'showLog');

  // A file listed a moment ago is gone when it is opened.
  await page.locator('#reload-list').click();
  await page.locator(`#files a[href="#file=${encodeURIComponent(vanishing)}"]`).waitFor();
  fs.unlinkSync(path.join(logFolder, vanishing));
  await page.locator(`#files a[href="#file=${encodeURIComponent(vanishing)}"]`).click();
  const notice = page.locator('#view-notice');
  await notice.waitFor({ state: 'visible' });
  const vanishedNotice = await notice.textContent();
  const download = await page.locator('#download').getAttribute('href');
  return { listed, found, answer, followSeconds, followed, vanishedNotice, download, errors: pageFaults(page, [404]) };
}

async function message(browser, url, artefacts) {
  const page = await openPage(browser, `${url}/adminMessage.html`);
  await page.locator('#attach option').nth(1).waitFor({ state: 'attached' });
  const attach = await page.locator('#attach option').evaluateAll((options) => options.map((o) => o.value));
  await shoot(page, artefacts, 'adminMessage');
  // The mail and support routes may not be offered by this station (404, 405).
  return { attach, errors: pageFaults(page, [404, 405]) };
}

main(async (url, artefacts, logFolder, vanishing, marker) => {
  const browser = await launch();
  try {
    return {
      recordings: await recordings(browser, url, artefacts),
      logs: await logs(browser, url, artefacts, logFolder, vanishing, marker),
      message: await message(browser, url, artefacts),
    };
  } finally {
    await browser.close();
  }
});
