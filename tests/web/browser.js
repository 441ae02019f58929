// Headless Chromium (Debian's package) driven by playwright-core, for the GUI's browser tests.
//
//   const { launch, openPage, main } = require('./browser');
//   main(async (url, artefacts) => { const browser = await launch(); const page = await openPage(browser, url); ... });
//
// openPage collects the page's uncaught errors and console errors in page.halvoraErrors, so a
// scenario can insist that a page ran cleanly.
const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');

const CHROMIUM = process.env.HALVORA_CHROMIUM || '/usr/bin/chromium';
const FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

function launch() {
  return chromium.launch({ executablePath: CHROMIUM, args: FLAGS });
}

async function openPage(browser, url, viewport) {
  const context = await browser.newContext({ viewport: viewport || { width: 1280, height: 800 } });
  const page = await context.newPage();
  page.halvoraErrors = [];
  page.on('pageerror', (err) => page.halvoraErrors.push(`page error: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error') page.halvoraErrors.push(`console: ${msg.text()}`);
  });
  page.setDefaultTimeout(15000);
  await page.goto(url);
  return page;
}

const PHONE = { width: 390, height: 844 };

// What a person sees at the top of the page, at desktop and at phone width (the sticky bars
// make full-page pictures misleading): NAME-desktop.png and NAME-phone.png.
async function shoot(page, artefacts, name) {
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: path.join(artefacts, `${name}-desktop.png`) });
  await page.setViewportSize(PHONE);
  await page.waitForTimeout(300);
  await page.screenshot({ path: path.join(artefacts, `${name}-phone.png`) });
  await page.setViewportSize({ width: 1280, height: 800 });
}

// Runs a scenario with the base URL and the artefact folder from the command line; prints the
// scenario's result as one JSON line and exits 0, or prints the error and exits 1.
function main(scenario) {
  const [url, artefacts, ...rest] = process.argv.slice(2);
  if (!url || !artefacts) {
    console.error(`usage: ${path.basename(process.argv[1])} BASE_URL ARTEFACT_FOLDER [ARGS...]`);
    process.exit(2);
  }
  fs.mkdirSync(artefacts, { recursive: true });
  scenario(url.replace(/\/$/, ''), artefacts, ...rest).then((result) => {
    process.stdout.write(JSON.stringify(result === undefined ? {} : result) + '\n');
    process.exit(0);
  }, (err) => {
    console.error(err && err.stack ? err.stack : String(err));
    process.exit(1);
  });
}

module.exports = { launch, openPage, main, shoot, PHONE };
