// The live page in a real browser while a tone plays into the station's sound card: the level
// readout follows the tone, the chart moves, a squelch change from the slider reaches the
// station, and a status line appears when the sound server goes away.
//
//   node browser_live.js BASE_URL ARTEFACT_FOLDER SQUELCH
// Prints {"phase": "chart-moving"} when the test may take the sound server away, then the result.
const path = require('path');
const { launch, openPage, main } = require('./browser');

main(async (url, artefacts, squelch) => {
  const browser = await launch();
  try {
    const page = await openPage(browser, `${url}/`);
    await page.waitForFunction(() => Number(document.querySelector('#audio_level').textContent.replace(/[^0-9]/g, '')) > 5000);
    const chart = page.locator('#chart canvas').first();
    const before = await chart.screenshot();
    await page.waitForTimeout(1500);
    const after = await chart.screenshot();

    const posted = page.waitForResponse((r) => r.url().endsWith('/api/squelch_level') && r.request().method() === 'POST');
    await page.locator('#squelch-slider').fill(squelch);
    const squelchAnswer = await (await posted).json();

    process.stdout.write(JSON.stringify({ phase: 'chart-moving' }) + '\n');
    await page.waitForFunction(() => document.querySelector('#status-lines').textContent.includes('WARNING: Audio stream'),
      null, { timeout: 60000 });
    // A viewport as tall as the page (a full-page capture would paint the sticky bar mid-page).
    await page.setViewportSize({ width: 1280, height: 1300 });
    await page.waitForTimeout(500);
    await page.screenshot({ path: path.join(artefacts, 'index-desktop.png') });
    await page.setViewportSize({ width: 390, height: 844 });
    await page.waitForTimeout(500);
    await page.screenshot({ path: path.join(artefacts, 'index-phone.png'), fullPage: true });
    return {
      chartMoved: !before.equals(after),
      squelchAnswer,
      squelchShown: await page.locator('#squelch-value').textContent(),
      statusLines: await page.locator('#status-lines').textContent(),
      errors: page.halvoraErrors,
    };
  } finally {
    await browser.close();
  }
});
