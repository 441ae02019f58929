// The configuration-fault banner in a real browser: every page shows the station's faults at the
// top, the Tone sets page marks the set left out, and the Live and Tuning pages know only the
// sets in use. No page may log an error.
//
//   node browser_faults.js BASE_URL ARTEFACT_FOLDER
const { launch, openPage, main, shoot } = require('./browser');

const PAGES = ['index.html', 'editTones.html', 'editConfig.html', 'listAudio.html', 'showLog.html',
  'adminMessage.html', 'outputs.html', 'FFTtest.html'];

main(async (url, artefacts) => {
  const browser = await launch();
  try {
    const banners = {};
    const errors = [];
    for (const name of PAGES) {
      const page = await openPage(browser, `${url}/${name}`);
      await page.locator('#station-faults li').first().waitFor();
      banners[name] = await page.locator('#station-faults li .fault-text').allTextContents();
      if (name === 'index.html' || name === 'FFTtest.html') {
        // The sets the page draws: those the station listens for.
        banners[`${name} sets`] = await page.evaluate(() => toneSets.load().then((sets) => sets.map((s) => s.description)));
      }
      if (name === 'editTones.html') {
        await page.locator('#groups li .badge.fault').first().waitFor();
        banners.marked = await page.locator('#groups li.has-fault').evaluateAll((items) =>
          items.map((li) => `${li.querySelector('.badge.fault').textContent}: ${li.querySelector('.fault-text').textContent}`));
        await shoot(page, artefacts, 'faults-editTones');
      }
      if (name === 'index.html') await shoot(page, artefacts, 'faults-live');
      errors.push(...page.halvoraErrors.map((e) => `${name}: ${e}`));
      await page.context().close();
    }
    return { banners, errors };
  } finally {
    await browser.close();
  }
});
