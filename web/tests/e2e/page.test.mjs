import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { DIST, PageDriver, hhmm, launch, minutesAgo, startServer } from './support.mjs';

const ACTION_IDS = ['btn-login', 'btn-reopen-login', 'btn-cancel-login', 'btn-clock-in', 'clock-in-blocked', 'btn-break', 'btn-resume', 'btn-clock-out'];
const FOOTER_IDS = ['btn-settings', 'btn-refresh', 'btn-logout'];
const NETWORK = { code: null, kind: 'network', message: 'Brak połączenia z serwerem Kronvik. Sprawdź połączenie z internetem.' };
const CLOCKED_OUT = { status: 'clocked_out', checkin: null, auto_clockin_enabled: null, clock_in_blocked: null };
const checkin = (fields) => ({ id: 9, start_date: null, end_date: null, seconds: null, pause_seconds: 0, pause_started_at: null, ...fields });
const state = (status, fields) => ({ status, checkin: checkin(fields), auto_clockin_enabled: true, clock_in_blocked: null });

let server;
let chrome;
const opened = [];

async function open(name, options) {
  const driver = await PageDriver.open(chrome.browser, server, name, options);
  opened.push(driver);
  return driver;
}

/** Signed in as Anna with the given first status; the automatic clock-in does nothing. */
async function signedIn(name, status, options) {
  const p = await open(name, options);
  await p.answer('session_info', { logged_in: true, firstname: 'Anna', lastname: 'Nowak' });
  await p.answer('clock_status', status);
  await p.answer('auto_clock_in', null);
  return p;
}

before(async () => {
  server = await startServer();
  chrome = await launch();
});

after(async () => {
  await chrome?.close();
  await server?.close();
});

describe('the page in the window', () => {
  it('first look: starting, with the version and only the settings link', async () => {
    const p = await open('01-start');
    assert.equal(await p.text('greeting'), 'Kronvik');
    assert.equal(await p.text('status'), 'Uruchamianie…');
    assert.equal(await p.text('app-version'), 'Wersja 1.0.0');
    assert.deepEqual(await p.shown([...ACTION_IDS, ...FOOTER_IDS, 'timer', 'message-bar', 'btn-retry']), ['btn-settings']);
    await p.shot('starting');
    assert.ok(await p.fits());
  });

  it('signs in through the browser and follows the callback', async () => {
    const p = await open('02-sign-in');
    await p.answer('session_info', { logged_in: false, firstname: null, lastname: null });
    assert.equal(await p.text('status'), 'Zaloguj się, aby rejestrować czas pracy');
    assert.deepEqual(await p.argsOf('update_tray'), [{ status: 'logged_out', tooltip: 'Kronvik – niezalogowany' }]);
    await p.shot('signed-out');

    await p.page.click('#btn-login');
    await p.waitFor('login');
    assert.equal(await p.text('status'), 'Dokończ logowanie w przeglądarce…');
    assert.deepEqual(await p.shown(ACTION_IDS), ['btn-reopen-login', 'btn-cancel-login']);
    await p.shot('waiting-for-browser');

    await p.emit('login-callback');
    assert.equal(await p.text('status'), 'Logowanie…');
    assert.deepEqual(await p.shown(ACTION_IDS), []);
    await p.answer('login', { logged_in: true, firstname: 'Anna', lastname: 'Nowak' });
    await p.answer('clock_status', CLOCKED_OUT);
    await p.answer('auto_clock_in', null);
    assert.match(await p.text('greeting'), /^(Dzień dobry|Dobry wieczór), Anna$/);
    assert.deepEqual(await p.shown([...ACTION_IDS, ...FOOTER_IDS]), ['btn-clock-in', 'btn-settings', 'btn-refresh', 'btn-logout']);
    assert.equal(await p.text('detail'), 'Nie rozpoczęto dziś pracy.');
    await p.shot('clocked-out');
    assert.ok((await p.logs()).includes('info UI: start, zalogowany=false'));
  });

  it('walks a clock cycle and tells the tray each state', async () => {
    const p = await signedIn('03-cycle', CLOCKED_OUT);
    const start = minutesAgo(65);
    const breakAt = minutesAgo(5);

    await p.page.click('#btn-clock-in');
    await p.answer('clock_in', state('clocked_in', { start_date: start }));
    await p.page.waitForSelector('#btn-break:not([disabled])');
    assert.equal(await p.text('detail'), `Początek pracy: ${hhmm(start)}`);
    assert.match(await p.text('timer'), /^01:05:0\d$/);
    await p.shot('at-work');

    await p.page.click('#btn-break');
    await p.answer('break_start', state('on_break', { start_date: start, pause_started_at: breakAt }));
    await p.page.waitForSelector('#btn-resume:not([disabled])');
    assert.equal(await p.text('status'), 'Przerwa');
    assert.equal(await p.text('timer'), '01:00:00');
    assert.equal(await p.text('detail'), `Przerwa od ${hhmm(breakAt)} (5 min) · praca od ${hhmm(start)}`);
    await p.shot('on-break');

    await p.page.click('#btn-resume');
    await p.answer('break_stop', state('clocked_in', { start_date: start, pause_seconds: 300 }));
    await p.page.waitForSelector('#btn-clock-out:not([disabled])');
    await p.page.click('#btn-clock-out');
    const end = minutesAgo(0);
    await p.answer('clock_out', state('clocked_out', { start_date: start, end_date: end, pause_seconds: 300 }));
    await p.page.waitForSelector('#btn-clock-in:not([disabled])');
    assert.equal(await p.text('detail'), `Dziś: ${hhmm(start)}–${hhmm(end)} · 1 h 0 min pracy`);
    await p.shot('after-work');

    assert.deepEqual(await p.argsOf('update_tray'), [
      { status: 'unknown', tooltip: 'Kronvik' },
      { status: 'clocked_out', tooltip: 'Kronvik – poza pracą' },
      { status: 'clocked_in', tooltip: `Kronvik – w pracy od ${hhmm(start)} (1 h 5 min)` },
      { status: 'on_break', tooltip: `Kronvik – przerwa od ${hhmm(breakAt)} (praca: 1 h 0 min)` },
      { status: 'clocked_in', tooltip: `Kronvik – w pracy od ${hhmm(start)} (1 h 0 min)` },
      { status: 'clocked_out', tooltip: 'Kronvik – poza pracą' },
    ]);
    const logs = await p.logs();
    for (const line of ['info UI: clock_in', 'info UI: break_start', 'info UI: break_stop', 'info UI: clock_out']) {
      assert.ok(logs.includes(line), line);
    }
  });

  it('delays every progress indicator by 300 ms', async () => {
    const p = await signedIn('04-delay', CLOCKED_OUT);
    // Read in the same task as the click, so the style is the one of the first frame.
    const atClick = await p.page.evaluate(() => {
      document.getElementById('btn-clock-in').click();
      const b = document.querySelector('#btn-clock-in');
      return [getComputedStyle(b.querySelector('.label')).visibility, getComputedStyle(b.querySelector('.busy-label')).visibility];
    });
    assert.deepEqual(atClick, ['visible', 'hidden']);
    await p.page.waitForTimeout(450);
    assert.equal(await p.style('#btn-clock-in .label', 'visibility'), 'hidden');
    assert.equal(await p.style('#btn-clock-in .busy-label', 'visibility'), 'visible');
    assert.equal(await p.style('#btn-clock-in', 'opacity'), '1');
    await p.shot('clock-in-busy');
    await p.fail('clock_in', NETWORK);

    const refreshing = await p.page.evaluate(() => {
      document.getElementById('btn-refresh').click();
      return getComputedStyle(document.getElementById('btn-refresh'), '::before').opacity;
    });
    assert.equal(refreshing, '0');
    await p.page.waitForTimeout(450);
    assert.equal(await p.style('#btn-refresh', 'opacity', '::before'), '1');
    assert.equal(await p.style('#btn-refresh .busy-label', 'display'), 'none');
    await p.answer('clock_status', CLOCKED_OUT);
  });

  it('shows an error with its retry, and the retry runs the action again', async () => {
    const p = await signedIn('05-error', state('clocked_in', { start_date: minutesAgo(30) }));
    await p.page.click('#btn-break');
    await p.fail('break_start', NETWORK);
    await p.page.waitForSelector('#btn-retry:not([disabled])');
    assert.equal(await p.text('error'), NETWORK.message);
    assert.equal(await p.style('#message-bar', 'background-color'), 'rgb(253, 236, 234)');
    await p.shot('network-error');
    assert.ok(await p.fits());
    assert.ok((await p.logs()).includes('warn UI: błąd kind=network error_code=-'));

    await p.page.click('#btn-retry');
    await p.answer('break_start', state('on_break', { start_date: minutesAgo(30), pause_started_at: minutesAgo(0) }));
    await p.page.waitForSelector('#btn-resume:not([disabled])');
    assert.equal(await p.visible('message-bar'), false);
  });

  it('skips a tray action that the page does not offer, runs one it does', async () => {
    const p = await signedIn('06-tray', CLOCKED_OUT);
    await p.emit('tray-action', 'clock_out');
    await p.emit('tray-action', 'logout');
    assert.deepEqual((await p.names()).filter((n) => n !== 'update_tray'), ['session_info', 'clock_status', 'auto_clock_in']);
    const logs = await p.logs();
    assert.ok(logs.includes('info UI: akcja z menu w zasobniku pominięta (clock_out) – niedostępna w obecnym stanie'));
    await p.emit('tray-action', 'clock_in');
    await p.fail('clock_in', { code: 'ACCESS_DENIED', kind: 'api', message: 'Nie masz uprawnień do rejestracji czasu pracy.' });
    await p.page.waitForFunction(() => window.__host.argsOf('show_window').length === 1);
    assert.deepEqual(await p.argsOf('show_window'), [{ reason: 'błąd akcji clock_in z menu w zasobniku' }]);
    assert.equal(await p.visible('btn-retry'), false);
  });

  it('changes a setting, confirms it and goes back', async () => {
    const p = await signedIn('07-settings', CLOCKED_OUT);
    await p.page.click('#btn-settings');
    await p.answer('autostart_settings', { enabled: true, clock_in: false });
    await p.page.waitForSelector('#autostart:not([disabled])');
    assert.equal(await p.text('account'), 'Zalogowano jako Anna Nowak');
    assert.deepEqual(await p.shown(['btn-back', 'btn-settings', 'btn-refresh', 'btn-logout', 'home-view']), ['btn-back']);
    await p.shot('settings');
    assert.ok(await p.fits());

    await p.page.click('#auto-clock-in');
    assert.deepEqual(await p.argsOf('set_autostart'), [{ enabled: true, clockIn: true }]);
    await p.answer('set_autostart', { enabled: true, clock_in: true });
    await p.page.waitForSelector('#settings-status:not([hidden])');
    assert.equal(await p.text('settings-status'), 'Zapisano ustawienia');
    assert.equal(await p.style('#message-bar', 'background-color'), 'rgb(232, 245, 233)');
    await p.shot('settings-saved');

    await p.page.click('#autostart');
    await p.fail('set_autostart', 'invalid args `clockIn` for command `set_autostart`: command set_autostart missing required key clockIn');
    await p.page.waitForSelector('#autostart:not([disabled])');
    assert.equal(await p.page.isChecked('#autostart'), true);
    assert.equal(await p.page.isChecked('#auto-clock-in'), true);
    assert.match(await p.text('error'), /^invalid args `clockIn`/);
    await p.shot('settings-error');

    await p.page.click('#btn-back');
    assert.equal(await p.visible('message-bar'), false);
    assert.equal(await p.visible('btn-clock-in'), true);
  });

  it('dark scheme: the timer turns light green, the coloured buttons keep their colours', async () => {
    const p = await signedIn('08-dark', state('clocked_in', { start_date: minutesAgo(125) }), { colorScheme: 'dark' });
    assert.equal(await p.style('body', 'background-color'), 'rgb(15, 23, 42)');
    assert.equal(await p.style('#timer', 'color'), 'rgb(102, 187, 106)');
    assert.equal(await p.style('#btn-clock-out', 'background-color'), 'rgb(198, 40, 40)');
    assert.equal(await p.style('#btn-break', 'background-color'), 'rgb(180, 83, 9)');
    assert.equal(await p.style('#btn-break', 'color'), 'rgb(255, 255, 255)');
    await p.shot('at-work');
    await p.page.click('#btn-break');
    await p.answer('break_start', state('on_break', { start_date: minutesAgo(125), pause_started_at: minutesAgo(1) }));
    await p.page.waitForSelector('#btn-resume:not([disabled])');
    assert.equal(await p.style('#timer', 'color'), 'rgb(251, 147, 21)');
    assert.equal(await p.style('#status', 'color'), 'rgb(251, 147, 21)');
    assert.equal(await p.style('#btn-resume', 'background-color'), 'rgb(46, 125, 50)');
    await p.shot('on-break');
  });

  it('shows a refused clock-in and a status that could not be read', async () => {
    const blocked = { ...CLOCKED_OUT, clock_in_blocked: { code: 'DAILY_LIMIT', message: 'Osiągnięto dzienny limit rejestracji wejść.' } };
    const p = await signedIn('13-blocked', blocked);
    assert.deepEqual(await p.shown(ACTION_IDS), ['clock-in-blocked']);
    assert.equal(await p.text('clock-in-blocked'), 'Osiągnięto dzienny limit rejestracji wejść.');
    assert.deepEqual((await p.argsOf('update_tray')).at(-1), { status: 'clock_in_blocked', tooltip: 'Kronvik – poza pracą' });
    await p.shot('blocked');

    const q = await open('14-no-status');
    await q.answer('session_info', { logged_in: true, firstname: 'Anna', lastname: 'Nowak' });
    await q.fail('clock_status', { code: 'HTTP_502', kind: 'api', message: 'Serwer Kronvik jest chwilowo niedostępny. Spróbuj ponownie za chwilę.' });
    await q.answer('auto_clock_in', null);
    await q.page.waitForSelector('#btn-retry:not([hidden])');
    assert.equal(await q.text('status'), 'Nie udało się pobrać statusu.');
    await q.shot('status-unreadable');
    assert.ok(await q.fits());
  });

  it('reads the version, a failure and a retried answer from the envelopes\' text', async () => {
    const p = await signedIn('12-envelopes', CLOCKED_OUT);
    assert.equal(await p.text('app-version'), 'Wersja 1.0.0');
    await p.page.click('#btn-clock-in');
    await p.fail('clock_in', NETWORK);
    await p.page.waitForSelector('#btn-retry:not([hidden])');
    assert.equal(await p.text('error'), NETWORK.message);
    await p.page.click('#btn-retry');
    await p.answer('clock_in', state('clocked_in', { start_date: minutesAgo(1) }));
    await p.page.waitForSelector('#btn-break:not([disabled])');
    assert.equal(await p.visible('message-bar'), false);
  });

  it('slows the spinners when the system asks for reduced motion', async () => {
    const p = await signedIn('10-reduced-motion', CLOCKED_OUT, { reducedMotion: 'reduce' });
    assert.equal(await p.style('#btn-clock-in .spinner', 'animation-duration'), '2s');
    const normal = await signedIn('10-normal-motion', CLOCKED_OUT);
    assert.equal(await normal.style('#btn-clock-in .spinner', 'animation-duration'), '0.8s');
  });

  it('a failed session read keeps the first look and is logged as unhandled', async () => {
    const p = await PageDriver.open(chrome.browser, server, '11-no-session');
    await p.fail('session_info', NETWORK);
    await p.page.waitForFunction(() => window.__host.logs().some((l) => l.startsWith('error JS:')));
    assert.ok((await p.logs()).includes('error JS: nieobsłużone odrzucenie: kind=network error_code=-'));
    assert.equal(await p.text('status'), 'Uruchamianie…');
    assert.deepEqual(await p.shown([...ACTION_IDS, ...FOOTER_IDS]), ['btn-settings']);
    assert.deepEqual(await p.violations(), []);
    // An uncaught script error reaches the log with its place.
    await p.page.evaluate(() => setTimeout(() => null.x));
    await p.page.waitForFunction(() => window.__host.logs().some((l) => l.startsWith('error JS: nieobsłużony błąd')));
    const line = (await p.logs()).find((l) => l.startsWith('error JS: nieobsłużony błąd'));
    assert.match(line, /^error JS: nieobsłużony błąd: .*TypeError.* @ .*:\d+$/);
  });

  it('is built without inline code, style attributes or data: addresses', () => {
    const built = readdirSync(join(DIST, 'assets'))
      .filter((f) => /\.(js|css)$/.test(f))
      .map((f) => readFileSync(join(DIST, 'assets', f), 'utf8'));
    const html = readFileSync(join(DIST, 'index.html'), 'utf8');
    assert.doesNotMatch(html, /<script(?![^>]*\ssrc=)[^>]*>/);
    assert.doesNotMatch(html, /<style|\sstyle=/);
    for (const text of [html, ...built]) assert.doesNotMatch(text, /data:/);
  });

  it('uses the Inter files for Polish text and stays inside the policy', async () => {
    const p = await signedIn('09-fonts', CLOCKED_OUT);
    const faces = await p.page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts].map((f) => `${f.family} ${f.status}`);
    });
    assert.deepEqual(faces, ['Inter loaded', 'Inter loaded']);
    assert.deepEqual(server.served.filter((s) => s.endsWith('.woff2')).length >= 2, true);
    for (const driver of opened) {
      assert.deepEqual(await driver.violations(), [], `${driver.name}: no policy violation`);
      assert.deepEqual(driver.errors, [], `${driver.name}: no script error`);
    }
  });
});
