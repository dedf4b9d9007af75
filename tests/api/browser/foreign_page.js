// Opens a page of another origin in headless Chromium and has it send the
// server what any page may send anywhere: a no-cors POST with a text body.
// Prints what the page saw, as one JSON object:
//
//   node foreign_page.js <URL to post to> <chromium> <body>
//
// The page is served by this script from 127.0.0.2, a loopback address that
// is not the server's origin. The test that runs it judges what the server
// did; this script only sends.
'use strict';
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');
const { launch } = require('./launch');

const [target, executablePath, body] = process.argv.slice(2);
const limit = 60000;  // a bound against a hung page, not a measure

(async () => {
  const out = {};
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vx-chromium-'));
  const site = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><title>Another site</title><p>Another site</p>');
  });
  let context;
  try {
    await new Promise((resolve) => site.listen(0, '127.0.0.2', resolve));
    context = await launch(chromium, executablePath, profile, {});
    const page = context.pages()[0] || await context.newPage();
    page.setDefaultTimeout(limit);
    await page.goto('http://127.0.0.2:' + site.address().port + '/');
    out.page = await page.title();
    // The answer is opaque to the page; only whether the fetch settled is seen.
    out.fetch = await page.evaluate(async ([url, text]) => {
      try {
        await fetch(url, { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body: text });
        return 'settled';
      } catch (e) {
        return 'failed: ' + String(e);
      }
    }, [target, body]);
  } catch (e) {
    out.error = String(e && e.stack || e);
  } finally {
    if (context) await context.close();
    site.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  process.stdout.write(JSON.stringify(out) + '\n');
})();
