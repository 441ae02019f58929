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

module.exports = { launch, openPage, main };
