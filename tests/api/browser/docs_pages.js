// Drives the documentation pages of a running server in headless Chromium
// and prints what a person would have read there, as one JSON object:
//
//   node docs_pages.js <base URL> <chromium> <folder for screenshots>
//
// The test that runs it judges the texts; this script only reads them.
// Every request the browser makes is listed, so the test can tell that
// nothing left the machine.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');
const { launch } = require('./launch');

const [base, executablePath, shots] = process.argv.slice(2);
const limit = 60000;  // a bound against a hung page, not a measure

// The operations shown now: the page draws only those near the view.
function shownOperations(page) {
  return page.locator('.opblock-summary').evaluateAll(
      (blocks) => blocks.map((b) => {
        const method = b.querySelector('.opblock-summary-method');
        const where = b.querySelector('.opblock-summary-path');
        return (method ? method.textContent : '') + ' ' + (where ? where.getAttribute('data-path') : '');
      }));
}

// Scrolls down a step at a time until `done` says so or the page ends.
async function scrollDown(page, done) {
  await page.evaluate(() => window.scrollTo(0, 0));
  for (let step = 0; step < 2000; ++step) {
    if (await done()) return true;
    const atEnd = await page.evaluate(() => {
      const before = window.scrollY;
      window.scrollBy(0, Math.floor(window.innerHeight / 2));
      return window.scrollY === before;
    });
    await page.waitForTimeout(50);
    if (atEnd) return await done();
  }
  return false;
}

async function readSwaggerUi(page, out) {
  await page.goto(base + '/docs');
  await page.locator('.opblock').first().waitFor({ timeout: limit });
  out.docs_title = await page.title();
  const listed = new Set();
  await scrollDown(page, async () => {
    for (const operation of await shownOperations(page)) listed.add(operation);
    return false;
  });
  out.docs_operations = [...listed];
  // An operation with several tags is listed under each; the first will do.
  const operation = page.locator('.opblock.opblock-get')
                        .filter({ has: page.locator('.opblock-summary-path[data-path="/api/connections"]') })
                        .first();
  if (!await scrollDown(page, async () => await operation.count() > 0)) {
    throw new Error('GET /api/connections is not on the page');
  }
  await operation.locator('.opblock-summary').first().click();
  await operation.getByRole('button', { name: 'Try it out' }).click();
  await operation.getByRole('button', { name: 'Execute' }).click();
  const live = operation.locator('.live-responses-table .response').first();
  await live.waitFor({ timeout: limit });
  out.docs_response_status = (await live.locator('.response-col_status').first().innerText()).trim();
  out.docs_response_body = await live.locator('.response-col_description pre').first().innerText();
  await live.scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(shots, 'docs.png'), fullPage: false });
}

async function readRedoc(page, out) {
  await page.goto(base + '/redoc');
  await page.locator('[role=menuitem] label').first().waitFor({ timeout: limit });
  out.redoc_title = await page.title();
  out.redoc_menu = await page.locator('[role=menuitem] label').evaluateAll(
      (labels) => labels.map((l) => l.textContent.trim()));
  out.redoc_text = await page.locator('body').innerText();
  await page.screenshot({ path: path.join(shots, 'redoc.png'), fullPage: false });
}

(async () => {
  const out = { requests: [], console_errors: [], page_errors: [] };
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vx-chromium-'));
  let context;
  try {
    context = await launch(chromium, executablePath, profile, { viewport: { width: 1280, height: 900 } });
    context.on('request', (r) => out.requests.push(r.url()));
    const page = context.pages()[0] || await context.newPage();
    page.on('console', (m) => { if (m.type() === 'error') out.console_errors.push(m.text()); });
    page.on('pageerror', (e) => out.page_errors.push(String(e)));
    await readSwaggerUi(page, out);
    await readRedoc(page, out);
  } catch (e) {
    out.error = String(e && e.stack || e);
  } finally {
    if (context) await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  process.stdout.write(JSON.stringify(out) + '\n');
})();
