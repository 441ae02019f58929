// The tuning page in a real browser while a steady tone plays into the station's sound card:
// it lists the configured tone sets, shows the estimate against each set's window and the
// tone_offset that centres the tone. Then the live page's other squelch controls: the exact
// threshold box and the automatic-threshold switch, both of which the station must save.
//
//   node browser_tuning.js BASE_URL ARTEFACT_FOLDER EXACT_THRESHOLD SETTINGS_FILE
// The settings file is read back at each step, so the result shows what the station saved.
const fs = require('fs');
const path = require('path');
const { launch, openPage, main } = require('./browser');

const text = (page, selector) => page.locator(selector).textContent();
const saved = (file, key) => {
  const m = new RegExp(`^${key} = (.*)$`, 'm').exec(fs.readFileSync(file, 'utf8'));
  return m ? m[1] : null;
};

main(async (url, artefacts, exact, settings) => {
  const browser = await launch();
  try {
    const tuning = await openPage(browser, `${url}/FFTtest.html`);
    await tuning.waitForFunction(() => document.querySelectorAll('#tone-rows tr').length > 0);
    // Enough estimates for a steady median.
    await tuning.waitForFunction(() => /\((\d+) estimates\)/.test(document.querySelector('#tone-heard').textContent)
      && Number(/\((\d+) estimates\)/.exec(document.querySelector('#tone-heard').textContent)[1]) >= 8, null, { timeout: 30000 });
    const rows = await tuning.$$eval('#tone-rows tr', (trs) => trs.map((tr) => ({
      cells: [...tr.cells].map((td) => td.textContent.trim()),
      inside: tr.classList.contains('inside'),
    })));
    const result = {
      rows,
      estimate: await text(tuning, '#last-estimate'),
      heard: await text(tuning, '#tone-heard'),
      nearest: await text(tuning, '#nearest-name'),
      currentOffset: await text(tuning, '#current-offset'),
      suggestedOffset: await text(tuning, '#suggested-offset'),
    };
    await tuning.screenshot({ path: path.join(artefacts, 'tuning-desktop.png'), fullPage: true });
    await tuning.setViewportSize({ width: 390, height: 844 });
    await tuning.waitForTimeout(500);
    await tuning.screenshot({ path: path.join(artefacts, 'tuning-phone.png'), fullPage: true });
    result.tuningErrors = tuning.halvoraErrors;

    const live = await openPage(browser, `${url}/`);
    await live.waitForFunction(() => /^\d+$/.test(document.querySelector('#squelch-value').textContent));
    const exactPosted = live.waitForResponse((r) => r.url().endsWith('/api/squelch_level') && r.request().method() === 'POST');
    await live.locator('#squelch-exact').fill(exact);
    await live.locator('#squelch-exact').press('Enter');
    result.exactAnswer = await (await exactPosted).json();
    result.exactShown = await text(live, '#squelch-value');
    result.sliderAfterExact = await live.locator('#squelch-slider').inputValue();
    result.savedAfterExact = saved(settings, 'audio_threshold');

    const switched = live.waitForResponse((r) => r.url().endsWith('/api/auto_threshold_enabled') && r.request().method() === 'POST');
    await live.locator('#auto-threshold').check();
    result.autoAnswer = await (await switched).json();
    await live.waitForFunction(() => document.querySelector('#squelch-mode').textContent.startsWith('automatic')
      && /^\d+$/.test(document.querySelector('#squelch-value').textContent));
    result.auto = {
      shown: await text(live, '#squelch-value'),
      sliderDisabled: await live.locator('#squelch-slider').isDisabled(),
      sliderMax: await live.locator('#squelch-slider').getAttribute('max'),
    };
    result.savedAutomatic = saved(settings, 'auto_threshold_enabled');
    const back = live.waitForResponse((r) => r.url().endsWith('/api/auto_threshold_enabled') && r.request().method() === 'POST');
    await live.locator('#auto-threshold').uncheck();
    result.fixedAnswer = await (await back).json();
    await live.waitForFunction((v) => document.querySelector('#squelch-mode').textContent === 'fixed'
      && document.querySelector('#squelch-value').textContent === v, exact);
    result.fixedSliderDisabled = await live.locator('#squelch-slider').isDisabled();
    result.savedFixed = [saved(settings, 'auto_threshold_enabled'), saved(settings, 'audio_threshold')];
    result.liveErrors = live.halvoraErrors;
    return result;
  } finally {
    await browser.close();
  }
});
