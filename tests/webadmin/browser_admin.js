// Drives headless Chromium through the administration pages as an operator
// would, at a desktop's and a phone's width.
// Environment: ADMIN_URL (https://localhost:PORT/), CHROMIUM (its full path),
// PLAYWRIGHT and AXE (the module directories), PROFILE (a new empty user data
// dir), SHOTS (the directory for screenshots), ADMIN_USER, ADMIN_PASSWORD,
// NEW_PASSWORD, H323_PORT (a free port to move the call listener to), DIAL
// (the test caller), CALL_TO (the service's call address) and DIAL_RTP (the
// caller's RTP port range).
// Exit code 0 when every check passed.
'use strict';

const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');
const { chromium } = require(process.env.PLAYWRIGHT);
const axeSource = fs.readFileSync(path.join(process.env.AXE, 'axe.min.js'), 'utf8');

let failures = 0;
function fail(message) {
  console.error('FAIL: ' + message);
  ++failures;
  process.exitCode = 1;
}

const base = process.env.ADMIN_URL;
const widths = [1280, 390];
const pages = ['welcome.html', 'Parameters', 'Calls', 'CallLog'];

function basic(user, password) {
  return 'Basic ' + Buffer.from(user + ':' + password).toString('base64');
}

function shot(page, name) {
  return page.screenshot({ path: path.join(process.env.SHOTS, name.replace(/[^A-Za-z0-9.-]+/g, '_') + '.png'),
                           fullPage: true });
}

// Everything a person would see wrong on the page shown now.
async function checkPage(page, name, width) {
  const where = name + ' at ' + width + ' px';
  const layout = await page.evaluate(() => ({
    scrollWidth: document.documentElement.scrollWidth,
    innerWidth: window.innerWidth,
    unlabelled: Array.from(document.querySelectorAll('input, select, textarea'))
      .filter((el) => !['hidden', 'submit', 'reset', 'button'].includes(el.type))
      .filter((el) => el.labels.length === 0 && !el.getAttribute('aria-label'))
      .map((el) => el.name || el.outerHTML),
  }));
  if (layout.scrollWidth > layout.innerWidth)
    fail(where + ': ' + layout.scrollWidth + ' px wide in a ' + layout.innerWidth + ' px window');
  if (layout.unlabelled.length > 0)
    fail(where + ': inputs without a label: ' + layout.unlabelled.join(', '));

  // Evaluated through the driver, so the page's script policy stays as it is.
  const findings = await page.evaluate(axeSource + `
    ;axe.run(document, { resultTypes: ['violations'] }).then((r) => r.violations
      .filter((v) => v.impact === 'critical' || v.impact === 'serious')
      .map((v) => v.id + ' (' + v.impact + '): ' + v.nodes.map((n) => n.target.join(' ')).join('; ')))`);
  for (const f of findings)
    fail(where + ': axe: ' + f);
  await shot(page, name + '-' + width);
}

async function waitFor(what, test, tries = 100) {
  for (let i = 0; i < tries; ++i) {
    if (await test())
      return true;
    await new Promise((r) => setTimeout(r, 100));
  }
  fail('gave up waiting for ' + what);
  return false;
}

async function accept(page) {
  await Promise.all([page.waitForNavigation(), page.click('input[value="Accept"]')]);
}

// A caller that stays until the service clears it, pressing two keys.
function placeCall() {
  const [low, high] = process.env.DIAL_RTP.split('-');
  const child = spawn(process.env.DIAL, [process.env.CALL_TO, '4711', '--alias', 'Browser <Test>', '--duration', '60',
                                         '--timeout', '20', '--dtmf', '1@1.0,2@1.5', '--rtp-ports', low + '-' + high],
                      { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const ended = new Promise((resolve) => child.on('close', (code) => resolve({ code, output })));
  return { child, ended };
}

async function checkCalls(page) {
  const call = placeCall();
  try {
    const row = page.locator('table.list tbody tr');
    await waitFor('the call on the calls page with its digits', async () => {
      await page.goto(base + 'Calls');
      return (await row.count()) === 1 &&
        (await row.first().locator('td[data-label="Digits"]').innerText()) === '12';
    }, 150);
    const text = await row.first().innerText();
    const expected = { Caller: 'Browser <Test>', Dialled: '4711', Codec: 'G.711', Signalling: 'Fast Connect',
                       Document: 'waiting.vxml', Form: 'waiting' };
    for (const [label, value] of Object.entries(expected)) {
      const shown = await row.first().locator(`td[data-label="${label}"]`).innerText();
      if (!shown.includes(value))
        fail('calls page: ' + label + ' "' + shown + '", not "' + value + '", in the row: ' + text);
    }
    if (!/^127\.0\.0\.1:\d+$/.test(await row.first().locator('td[data-label="Address"]').innerText()))
      fail('calls page: no caller address in the row: ' + text);
    for (const width of widths) {
      await page.setViewportSize({ width, height: 900 });
      await checkPage(page, 'Calls with a call', width);
    }
    // The page brings itself up to date: the duration grows where it stands.
    const duration = row.first().locator('td[data-label="Duration"]');
    const before = await duration.innerText();
    await waitFor('the calls page to refresh itself', async () => (await duration.innerText()) !== before, 100);

    await Promise.all([page.waitForNavigation(), row.first().locator('button').click()]);
    const ended = await Promise.race([call.ended, new Promise((r) => setTimeout(() => r(null), 15000))]);
    if (ended === null)
      fail('the call was not cleared from the page');
    else if (!/"clear_reason":"remote user"/.test(ended.output))
      fail('the caller did not see the service clear the call: ' + ended.output);
    await waitFor('the call to go from the page', async () => {
      await page.goto(base + 'Calls');
      return (await row.count()) === 0;
    });
    await waitFor('the call on the call log page', async () => {
      await page.goto(base + 'CallLog');
      return (await page.locator('table.list tbody tr').count()) > 0;
    });
    for (const table of await page.locator('table.list').all()) {
      const logged = await table.locator('tbody tr').first().innerText();
      if (!logged.includes('4711'))
        fail('call log page: the call to 4711 missing in the newest row: ' + logged);
    }
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('a[href="call_log.csv"]')]);
    const file = fs.readFileSync(await download.path(), 'utf8');
    if (!file.startsWith('"Timestamp","Origin Address"') || !file.includes(',4711,'))
      fail('call log download: ' + file.slice(0, 500));
    for (const width of widths) {
      await page.setViewportSize({ width, height: 900 });
      await checkPage(page, 'CallLog with a call', width);
    }
  } finally {
    call.child.kill();
  }
}

async function main() {
  const context = await chromium.launchPersistentContext(process.env.PROFILE, {
    executablePath: process.env.CHROMIUM,
    headless: true,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
    ignoreHTTPSErrors: true,
    httpCredentials: { username: process.env.ADMIN_USER, password: process.env.ADMIN_PASSWORD },
  });

  const consoleErrors = [];
  const watch = (page) => {
    page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(page.url() + ': ' + m.text()); });
    page.on('pageerror', (e) => consoleErrors.push(page.url() + ': ' + e.message));
    // What a page asks for is there (the login's own 401 aside).
    page.on('response', (r) => {
      if (r.status() >= 400 && r.status() !== 401)
        consoleErrors.push(page.url() + ': ' + r.status() + ' for ' + r.url());
    });
  };

  try {
    const page = context.pages()[0] || await context.newPage();
    watch(page);

    // Every page at both widths, with the default password's notice on each.
    for (const width of widths) {
      await page.setViewportSize({ width, height: 900 });
      for (const name of pages) {
        const response = await page.goto(base + name);
        if (response.status() !== 200)
          fail(name + ': status ' + response.status());
        if (!(await page.locator('.notice').count()))
          fail(name + ': no notice of the default password');
        await checkPage(page, name, width);
      }
    }

    // The welcome page links every page; the logo is a real image.
    await page.goto(base + 'welcome.html');
    for (const target of pages.filter((p) => p !== 'welcome.html').concat(['monitor.txt', 'metrics', 'health']))
      if (!(await page.locator(`a[href="${target}"]`).count()))
        fail('welcome page: no link to ' + target);
    const logo = await page.evaluate(() => {
      const img = document.querySelector('img[src="/vocarta.gif"]');
      return img ? img.naturalWidth : 0;
    });
    if (logo !== 380)
      fail('logo not shown: natural width ' + logo);

    // A value out of range: its message beside its field, what was typed kept.
    await page.setViewportSize({ width: 390, height: 900 });
    await page.goto(base + 'Parameters');
    await page.fill('input[name="Call Log File"]', 'typed_calls.csv');
    await page.fill('input[name="HTTP Port"]', '70000');
    // The browser itself would refuse it; the service must too.
    await page.$eval('form', (f) => { f.noValidate = true; });
    await accept(page);
    const message = page.locator('#field-HTTP-Port').locator('xpath=ancestor::div[@class="field"]').locator('.error');
    if (!(await message.count()) || !(await message.innerText()).includes('should be between 1 and 65535'))
      fail('no message beside HTTP Port: ' + (await page.content()).slice(0, 3000));
    if ((await page.inputValue('input[name="Call Log File"]')) !== 'typed_calls.csv')
      fail('the typed Call Log File was not kept');
    if ((await page.inputValue('input[name="HTTP Port"]')) !== '70000')
      fail('the typed HTTP Port was not kept');
    await checkPage(page, 'Parameters rejected', 390);

    await checkCalls(page);

    // Moving the call listener by typing its port.
    await page.setViewportSize({ width: 390, height: 900 });
    await page.goto(base + 'Parameters');
    const port = page.locator('input[name="H.323 Port"]');
    if ((await port.getAttribute('type')) !== 'number')
      fail('H.323 Port is a ' + await port.getAttribute('type') + ' input');
    await port.fill('');
    await port.pressSequentially(process.env.H323_PORT);
    await accept(page);
    if (!(await page.content()).includes('Accepted New Configuration'))
      fail('no confirmation after typing a port');
    await checkPage(page, 'Parameters accepted', 390);
    await waitFor('the new port on the page', async () => {
      await page.goto(base + 'Parameters');
      return (await page.inputValue('input[name="H.323 Port"]')) === process.env.H323_PORT;
    });

    // A new password: the notice goes.
    await page.fill('input[name="Admin Password"]', process.env.NEW_PASSWORD);
    await page.fill('input[name="Admin Password Confirm"]', process.env.NEW_PASSWORD);
    await accept(page);
    if (!(await page.content()).includes('Accepted New Configuration'))
      fail('no confirmation after a new password');
    const after = await context.newPage();
    watch(after);
    await after.setExtraHTTPHeaders({ Authorization: basic(process.env.ADMIN_USER, process.env.NEW_PASSWORD) });
    await waitFor('the notice to go', async () => {
      await after.goto(base + 'welcome.html');
      return (await after.locator('.notice').count()) === 0;
    });
    for (const name of pages) {
      const response = await after.goto(base + name);
      if (response.status() !== 200)
        fail(name + ' with the new password: status ' + response.status());
      if (await after.locator('.notice').count())
        fail(name + ': still the notice after a new password');
    }
    await shot(after, 'welcome new password-1280');
  } catch (e) {
    fail(e.stack || String(e));
  } finally {
    for (const e of consoleErrors)
      fail('console: ' + e);
    await context.close();
  }
  console.log(failures + ' failures');
}

main().catch((e) => { fail(e.stack || String(e)); });
