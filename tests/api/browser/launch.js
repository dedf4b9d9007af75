// Headless Chromium as the browser tests run it: a fresh profile, nothing
// fetched in the background.
'use strict';

function launch(chromium, executablePath, profile, more) {
  return chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    // Chromium's sandbox does not run as root; Playwright then adds
    // --no-sandbox itself.
    chromiumSandbox: typeof process.getuid === 'function' && process.getuid() !== 0,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
    ...more,
  });
}

module.exports = { launch };
