// Opens the API document's page (the URL given) in Debian's headless Chromium, waits until the
// browser has rendered the document, and prints the path of every operation it lists, one a
// line. Exits non-zero when the page cannot be loaded or lists nothing.
'use strict';
const puppeteer = require('puppeteer-core');

async function main() {
  const url = process.argv[2];
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    // Root in CI: Chromium's sandbox needs an unprivileged user.
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run'],
  });
  try {
    const page = await browser.newPage();
    const failures = [];
    page.on('requestfailed', (r) => failures.push(r.url()));
    page.on('pageerror', (e) => console.error('page error: ' + e.message));
    await page.goto(url, {waitUntil: 'networkidle0', timeout: 60000});
    await page.waitForSelector('.opblock-summary-path', {timeout: 60000});
    const paths = await page.$$eval('.opblock-summary-path',
        (els) => els.map((e) => e.getAttribute('data-path') || e.textContent.trim()));
    for (const f of failures) console.error('request failed: ' + f);
    process.stdout.write(paths.join('\n') + '\n');
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
