// Drives headless Chromium through the administration pages.
// Environment: ADMIN_URL (https://localhost:PORT/), CHROMIUM, PLAYWRIGHT (the
// playwright-core module), PROFILE (a fresh user data dir), SCREENSHOT,
// ADMIN_USER, ADMIN_PASSWORD. Exit codes: 0 passed, 1 failed, 3 Chromium could
// not be started.
'use strict';

const { chromium } = require(process.env.PLAYWRIGHT);

function fail(message) {
  console.error('FAIL: ' + message);
  process.exitCode = 1;
}

async function main() {
  const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
                '--disable-component-update', '--disable-sync'];
  if (process.getuid && process.getuid() === 0)
    args.push('--no-sandbox');

  let context;
  try {
    context = await chromium.launchPersistentContext(process.env.PROFILE, {
      executablePath: process.env.CHROMIUM,
      headless: true,
      args,
      ignoreHTTPSErrors: true,
      httpCredentials: { username: process.env.ADMIN_USER, password: process.env.ADMIN_PASSWORD },
    });
  } catch (e) {
    console.error('SKIP: Chromium could not be started: ' + e.message);
    process.exitCode = 3;
    return;
  }

  try {
    const page = context.pages()[0] || await context.newPage();
    const base = process.env.ADMIN_URL;
    await page.goto(base + 'welcome.html');
    if (!(await page.title()).includes('Welcome to Telvane IVR'))
      fail('welcome page title: ' + await page.title());

    await Promise.all([page.waitForNavigation(), page.click('text=System Parameters')]);
    if (!(await page.content()).includes('<h1>System Parameters</h1>'))
      fail('no System Parameters page after the link: ' + page.url());

    // A range input takes no typing: set it as a script would.
    await page.$eval('input[name="Log Level"]', (el) => { el.value = '6'; });
    await page.fill('input[name="Call Log File"]', 'browser_calls.csv');
    await Promise.all([page.waitForNavigation(), page.click('input[value="Accept"]')]);
    const reply = await page.content();
    if (!reply.includes('Accepted New Configuration'))
      fail('no confirmation after Accept: ' + reply.slice(0, 500));

    // The service re-initialises once the posting connection has closed.
    let shown = false;
    for (let i = 0; i < 50 && !shown; ++i) {
      await page.goto(base + 'Parameters');
      const level = await page.$eval('input[name="Log Level"]', (el) => el.value);
      const file = await page.$eval('input[name="Call Log File"]', (el) => el.value);
      shown = level === '6' && file === 'browser_calls.csv';
      if (!shown)
        await page.waitForTimeout(100);
    }
    if (!shown)
      fail('the reloaded page does not show the new values');
    await page.screenshot({ path: process.env.SCREENSHOT, fullPage: true });
  } catch (e) {
    fail(e.stack || String(e));
  } finally {
    await context.close();
  }
}

main().catch((e) => { fail(e.stack || String(e)); });
