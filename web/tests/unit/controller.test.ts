import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CLOCKED_OUT, type Page, atWork, openPage, settle, signedInPage } from './harness';

const ON_BREAK = {
  status: 'on_break',
  checkin: { id: 5, start_date: '2025-03-10T08:00:00', end_date: null, seconds: null, pause_seconds: 0, pause_started_at: null },
  auto_clockin_enabled: null,
  clock_in_blocked: null,
};
const NETWORK = { code: null, kind: 'network', message: 'Brak połączenia z serwerem Kronvik. Sprawdź połączenie z internetem.' };
const EXPIRED = { code: null, kind: 'session_expired', message: 'Sesja wygasła – zaloguj się ponownie.' };

/** Anna's page with a read on window focus still out, and Anna signed out meanwhile. */
async function signedOutDuringARead(): Promise<Page> {
  const page = await signedInPage(CLOCKED_OUT);
  vi.setSystemTime(new Date('2025-03-10T09:05:00'));
  window.dispatchEvent(new Event('focus'));
  await settle();
  await page.click('btn-logout');
  await page.bridge.answer('logout', null);
  return page;
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2025-03-10T09:00:00'));
});
afterEach(() => {
  vi.useRealTimers();
});

describe('start sequence', () => {
  it('reads the session, then the status, then asks for the automatic clock-in', async () => {
    const { bridge, text, visible, el } = await openPage();
    expect(bridge.names()).toEqual(['session_info']);
    expect(text('status')).toBe('Uruchamianie…');

    await bridge.answer('session_info', { logged_in: true, firstname: 'Anna', lastname: null });
    expect(bridge.messages('info')).toEqual(['UI: start, zalogowany=true', 'UI: odświeżenie statusu (start)']);
    expect(bridge.argsOf('update_tray')).toEqual([{ status: 'unknown', tooltip: 'Kronvik' }]);
    expect(text('greeting')).toBe('Dzień dobry, Anna');
    expect(text('status')).toBe('Pobieranie statusu…');
    expect([...el('status').classList]).toEqual(['status', 'loading', 'delayed']);
    expect(bridge.has('auto_clock_in')).toBe(false);

    await bridge.answer('clock_status', atWork());
    expect(bridge.has('auto_clock_in')).toBe(true);
    expect(text('status')).toBe('Automatyczny clock-in…');
    await bridge.answer('auto_clock_in', null);
    expect(visible('status')).toBe(false);
    expect(visible('timer')).toBe(true);
    expect(text('timer')).toBe('01:00:00');
    expect(text('detail')).toBe('Początek pracy: 08:00');
    expect(bridge.argsOf('update_tray').at(-1)).toEqual({ status: 'clocked_in', tooltip: 'Kronvik – w pracy od 08:00 (1 h 0 min)' });

    // The tick moves the timer; the tray hears of it only when the whole minutes change.
    const trayCalls = bridge.argsOf('update_tray').length;
    await vi.advanceTimersByTimeAsync(59_000);
    expect(text('timer')).toBe('01:00:59');
    expect(bridge.argsOf('update_tray')).toHaveLength(trayCalls);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(bridge.argsOf('update_tray').at(-1)?.tooltip).toBe('Kronvik – w pracy od 08:00 (1 h 1 min)');
  });

  it('signed out: offers the sign-in and tells the tray', async () => {
    const { bridge, text, visible } = await openPage();
    await bridge.answer('session_info', { logged_in: false, firstname: null, lastname: null });
    expect(bridge.names()).toEqual(['session_info', 'update_tray']);
    expect(bridge.argsOf('update_tray')).toEqual([{ status: 'logged_out', tooltip: 'Kronvik – niezalogowany' }]);
    expect(text('status')).toBe('Zaloguj się, aby rejestrować czas pracy');
    expect(text('detail')).toBe('Logowanie otworzy się w przeglądarce.');
    expect(visible('btn-login')).toBe(true);
    expect(visible('btn-refresh') || visible('btn-logout') || visible('btn-retry')).toBe(false);
  });

  it('a failed session read leaves the first look and rejects', async () => {
    const page = await openPage();
    await page.bridge.fail('session_info', NETWORK);
    expect(page.startOutcome()).toEqual(NETWORK);
    expect(page.text('status')).toBe('Uruchamianie…');
    expect(page.visible('btn-login')).toBe(false);
    expect(page.bridge.names()).toEqual(['session_info']);
  });

  it('a failed first read shows the retry, which reads again', async () => {
    const { bridge, text, visible, click } = await openPage();
    await bridge.answer('session_info', { logged_in: true, firstname: 'Anna' });
    await bridge.fail('clock_status', NETWORK);
    await bridge.answer('auto_clock_in', null);
    expect(text('status')).toBe('Nie udało się pobrać statusu.');
    expect(text('error')).toBe(NETWORK.message);
    expect(visible('message-bar') && visible('btn-retry')).toBe(true);
    expect(bridge.messages('warn')).toEqual(['UI: błąd kind=network error_code=-']);
    expect(bridge.argsOf('update_tray').at(-1)).toEqual({ status: 'unknown', tooltip: 'Kronvik' });

    await click('btn-retry');
    expect(bridge.messages('info').slice(-2)).toEqual(['UI: Spróbuj ponownie', 'UI: odświeżenie statusu (przycisk Odśwież)']);
    expect(visible('message-bar')).toBe(false);
    await bridge.answer('clock_status', CLOCKED_OUT);
    expect(visible('btn-clock-in')).toBe(true);
    expect(visible('btn-retry')).toBe(false);
    expect(text('detail')).toBe('Nie rozpoczęto dziś pracy.');
  });
});

describe('which status answer stands', () => {
  it('the later-sent of two overlapping reads wins even when it answers first', async () => {
    const page = await signedInPage(CLOCKED_OUT);
    vi.setSystemTime(new Date('2025-03-10T09:01:00'));
    window.dispatchEvent(new Event('focus'));
    await settle();
    await page.click('btn-refresh');
    const [focusRead, refreshRead] = page.bridge.calls.filter((c) => c.cmd === 'clock_status' && !c.done);
    refreshRead.resolve(atWork());
    await settle();
    focusRead.resolve(CLOCKED_OUT);
    await settle();
    expect(page.visible('btn-clock-out')).toBe(true);
    expect(page.visible('btn-clock-in')).toBe(false);
    expect(page.bridge.messages('info')).toContain('UI: pominięta nieaktualna odpowiedź statusu');
  });

  it("a read sent before an action's answer is dropped when it answers after it", async () => {
    const page = await signedInPage(CLOCKED_OUT);
    vi.setSystemTime(new Date('2025-03-10T09:01:00'));
    window.dispatchEvent(new Event('focus'));
    await settle();
    expect(page.bridge.messages('info')).toContain('UI: odświeżenie statusu (fokus okna, ostatni status sprzed 60 s)');
    await page.click('btn-clock-in');
    await page.bridge.answer('clock_in', atWork('2025-03-10T09:01:00'));
    await page.bridge.answer('clock_status', CLOCKED_OUT);
    expect(page.visible('btn-break')).toBe(true);
    expect(page.text('detail')).toBe('Początek pracy: 09:01');
  });

  it('a sign-out during a read keeps the page signed out', async () => {
    const page = await signedOutDuringARead();
    await page.bridge.answer('clock_status', atWork());
    expect(page.visible('btn-login')).toBe(true);
    expect(page.visible('timer')).toBe(false);
    expect(page.text('greeting')).toBe('Kronvik');
    expect(page.bridge.argsOf('update_tray').at(-1)).toEqual({ status: 'logged_out', tooltip: 'Kronvik – niezalogowany' });
  });

  it('a focus re-reads only a status older than 30 s, and never during a button action', async () => {
    const page = await signedInPage(CLOCKED_OUT);
    const reads = () => page.bridge.calls.filter((c) => c.cmd === 'clock_status').length;
    vi.setSystemTime(new Date('2025-03-10T09:00:30'));
    window.dispatchEvent(new Event('focus'));
    await settle();
    expect(reads()).toBe(1);
    vi.setSystemTime(new Date('2025-03-10T09:00:31'));
    await page.click('btn-clock-in');
    window.dispatchEvent(new Event('focus'));
    await settle();
    expect(reads()).toBe(1);
    await page.bridge.answer('clock_in', atWork());
    await vi.advanceTimersByTimeAsync(800);
    vi.setSystemTime(new Date('2025-03-10T09:02:00'));
    window.dispatchEvent(new Event('focus'));
    window.dispatchEvent(new Event('focus'));
    await settle();
    expect(reads()).toBe(2);
  });
});

describe('button actions', () => {
  it.each([
    [200, 0],
    [500, 300],
    [1000, 0],
  ])('an action answered after %d ms stays busy %d ms longer', async (answerAfter, extra) => {
    const page = await signedInPage(CLOCKED_OUT);
    await page.click('btn-clock-in');
    expect(page.busy('btn-clock-in')).toBe(true);
    expect(page.el('btn-clock-in').disabled).toBe(true);
    expect(page.text('sr-status')).toBe('Rozpoczynanie pracy…');
    await vi.advanceTimersByTimeAsync(answerAfter);
    await page.bridge.answer('clock_in', atWork());
    if (extra > 0) {
      await vi.advanceTimersByTimeAsync(extra - 1);
      expect(page.busy('btn-clock-in')).toBe(true);
      await vi.advanceTimersByTimeAsync(1);
    }
    expect(page.busy('btn-clock-in')).toBe(false);
    expect(page.el('btn-clock-in').hasAttribute('aria-busy')).toBe(false);
    expect(page.text('sr-status')).toBe('');
    expect(page.visible('btn-break')).toBe(true);
  });

  it('a refresh that ends during a clock action leaves that action busy', async () => {
    const page = await signedInPage(atWork());
    await page.click('btn-refresh');
    expect(page.el('btn-break').disabled).toBe(false);
    await page.click('btn-break');
    expect(page.el('btn-refresh').disabled).toBe(true);
    await page.bridge.answer('clock_status', atWork());
    expect(page.busy('btn-break')).toBe(true);
    expect(page.el('btn-break').disabled).toBe(true);
    expect(page.el('btn-clock-out').disabled).toBe(true);
    expect(page.text('sr-status')).toBe('Rozpoczynanie…');
    await page.bridge.answer('break_start', ON_BREAK);
    expect(page.busy('btn-break')).toBe(false);
    expect(page.visible('btn-resume')).toBe(true);
    expect(page.text('status')).toBe('Przerwa');
  });

  it('CHECKIN_EXCEPTION re-reads the status before it shows the error', async () => {
    const page = await signedInPage(CLOCKED_OUT);
    await page.click('btn-clock-in');
    const error = { code: 'CHECKIN_EXCEPTION', kind: 'api', message: 'Nie udało się zarejestrować wejścia.' };
    await page.bridge.fail('clock_in', error);
    expect(page.bridge.messages('info').at(-1)).toBe('UI: odświeżenie statusu (po błędzie clock_in)');
    expect(page.busy('btn-clock-in')).toBe(true);
    await page.bridge.answer('clock_status', atWork());
    expect(page.text('error')).toBe(error.message);
    expect(page.visible('btn-retry')).toBe(false);
    expect(page.visible('btn-break')).toBe(true);
    expect(page.bridge.messages('warn')).toEqual(['UI: błąd kind=api error_code=CHECKIN_EXCEPTION']);
  });

  it('CHECKIN_EXCEPTION with a failing re-read logs it and still shows the first error', async () => {
    const page = await signedInPage(atWork());
    await page.click('btn-clock-out');
    await page.bridge.fail('clock_out', { code: 'CHECKIN_EXCEPTION', kind: 'api', message: 'Błąd wyjścia.' });
    await page.bridge.fail('clock_status', NETWORK);
    expect(page.bridge.messages('warn')).toEqual([
      'UI: odświeżenie statusu po błędzie nie powiodło się kind=network',
      'UI: błąd kind=api error_code=CHECKIN_EXCEPTION',
    ]);
    expect(page.text('error')).toBe('Błąd wyjścia.');
  });

  it('a retryable failure keeps its action for "Spróbuj ponownie"', async () => {
    const page = await signedInPage(atWork());
    await page.click('btn-break');
    await page.bridge.fail('break_start', { code: 'HTTP_502', kind: 'api', message: 'Serwer Kronvik jest chwilowo niedostępny.' });
    expect(page.visible('btn-retry')).toBe(true);
    await page.click('btn-retry');
    expect(page.bridge.has('break_start')).toBe(true);
    expect(page.visible('message-bar')).toBe(false);
    await page.bridge.answer('break_start', ON_BREAK);
    expect(page.visible('btn-resume')).toBe(true);
  });

  it('a plain-text rejection of the shell is an internal error without retry', async () => {
    const page = await signedInPage(atWork());
    await page.click('btn-clock-out');
    const text = 'invalid args `status` for command `clock_out`: command clock_out missing required key status';
    await page.bridge.fail('clock_out', text);
    expect(page.text('error')).toBe(text);
    expect(page.visible('btn-retry')).toBe(false);
    expect(page.bridge.messages('warn')).toEqual(['UI: błąd kind=internal error_code=-']);
  });

  it('session_expired signs out once; a second expiry of an earlier call is only logged', async () => {
    const page = await signedInPage(CLOCKED_OUT);
    vi.setSystemTime(new Date('2025-03-10T09:01:00'));
    window.dispatchEvent(new Event('focus'));
    await settle();
    await page.click('btn-clock-in');
    await page.bridge.fail('clock_in', EXPIRED);
    expect(page.visible('btn-login')).toBe(true);
    expect(page.text('error')).toBe('Sesja wygasła – zaloguj się ponownie.');
    // The employee signs in again while the older read is still out.
    await page.click('btn-login');
    expect(page.visible('message-bar')).toBe(false);
    await page.bridge.fail('clock_status', EXPIRED);
    expect(page.visible('message-bar')).toBe(false);
    expect(page.text('status')).toBe('Dokończ logowanie w przeglądarce…');
    expect(page.bridge.messages('warn')).toEqual([
      'UI: błąd kind=session_expired error_code=-',
      'UI: błąd kind=session_expired error_code=-',
    ]);
    expect(page.bridge.argsOf('update_tray').at(-1)?.status).toBe('logged_out');
  });

  it.each([
    ['session_expired', EXPIRED],
    ['network', NETWORK],
  ])('a %s failure of a read begun for the employee before is only logged', async (kind, error) => {
    // Bartek signs in while Anna's read is still out.
    const page = await signedOutDuringARead();
    await page.click('btn-login');
    await page.bridge.answer('login', { logged_in: true, firstname: 'Bartek', lastname: null });
    await page.bridge.fail('clock_status', error);
    expect(page.text('greeting')).toBe('Dzień dobry, Bartek');
    expect(page.visible('message-bar')).toBe(false);
    expect(page.bridge.messages('warn')).toEqual([`UI: błąd kind=${kind} error_code=-`]);
    await page.bridge.answer('clock_status', atWork());
    expect(page.text('timer')).toBe('01:05:00');
    expect(page.visible('btn-logout')).toBe(true);
  });

  it('a date the page cannot read shows --:-- and no work time', async () => {
    const page = await signedInPage(atWork('gdzieś rano'));
    expect(page.text('detail')).toBe('Początek pracy: --:--');
    expect(page.text('timer')).toBe('00:00:00');
    expect(page.bridge.argsOf('update_tray').at(-1)).toEqual({ status: 'clocked_in', tooltip: 'Kronvik – w pracy od --:-- (0 min)' });
    await vi.advanceTimersByTimeAsync(3_000);
    expect(page.text('timer')).toBe('00:00:00');
  });

  it('a break without a readable start dates from the answer that reported it', async () => {
    const page = await signedInPage(atWork());
    await page.click('btn-break');
    vi.setSystemTime(new Date('2025-03-10T09:30:00'));
    await page.bridge.answer('break_start', { ...ON_BREAK, checkin: { ...ON_BREAK.checkin, pause_started_at: 'po obiedzie' } });
    await vi.advanceTimersByTimeAsync(5 * 60_000);
    expect(page.text('detail')).toBe('Przerwa od 09:30 (5 min) · praca od 08:00');
    expect(page.text('timer')).toBe('01:30:00');
    // A later answer of the same kind moves it.
    vi.setSystemTime(new Date('2025-03-10T09:40:00'));
    await page.click('btn-refresh');
    await page.bridge.answer('clock_status', ON_BREAK);
    expect(page.text('detail')).toBe('Przerwa od 09:40 (0 min) · praca od 08:00');
  });

  it('a failing tray update is logged once per status and tooltip', async () => {
    const page = await openPage();
    page.bridge.fixed.set('update_tray', (args) => {
      if (args.status !== 'holiday') return null;
      throw 'invalid args `status` for command `update_tray`: unknown variant `holiday`';
    });
    await page.bridge.answer('session_info', { logged_in: true, firstname: 'Anna' });
    await page.bridge.answer('clock_status', { ...CLOCKED_OUT, status: 'holiday' });
    await page.bridge.answer('auto_clock_in', null);
    await page.click('btn-refresh');
    await page.bridge.answer('clock_status', { ...CLOCKED_OUT, status: 'holiday' });
    const warnings = page.bridge.messages('warn');
    expect(warnings.filter((w) => w.includes('holiday'))).toEqual([
      'UI: aktualizacja ikony w zasobniku nie powiodła się: invalid args `status` for command `update_tray`: unknown variant `holiday`',
    ]);
    expect(page.bridge.argsOf('update_tray').filter((a) => a.status === 'holiday')).toHaveLength(1);
  });
});

describe('tray actions', () => {
  it('skips an action whose button is not offered', async () => {
    const page = await signedInPage(CLOCKED_OUT);
    for (const id of ['clock_out', 'refresh', 'bogus']) page.bridge.emit('tray-action', id);
    await settle();
    expect(page.bridge.names().filter((n) => n !== 'update_tray')).toEqual(['session_info', 'clock_status', 'auto_clock_in']);
    expect(page.bridge.messages('info').slice(-3)).toEqual([
      'UI: akcja z menu w zasobniku pominięta (clock_out) – niedostępna w obecnym stanie',
      'UI: akcja z menu w zasobniku pominięta (refresh) – niedostępna w obecnym stanie',
      'UI: akcja z menu w zasobniku pominięta (bogus) – niedostępna w obecnym stanie',
    ]);
  });

  it('skips an action while another clock action runs, and shows the window after an error', async () => {
    const page = await signedInPage(CLOCKED_OUT);
    page.bridge.emit('tray-action', 'clock_in');
    await settle();
    page.bridge.emit('tray-action', 'clock_in');
    await settle();
    expect(page.bridge.calls.filter((c) => c.cmd === 'clock_in')).toHaveLength(1);
    await page.bridge.fail('clock_in', NETWORK);
    expect(page.bridge.argsOf('show_window')).toEqual([{ reason: 'błąd akcji clock_in z menu w zasobniku' }]);
  });
});

describe('automatic clock-in', () => {
  it('notifies a fresh start and shows the retry progress while it runs', async () => {
    const page = await openPage();
    await page.bridge.answer('session_info', { logged_in: true, firstname: 'Anna' });
    await page.bridge.answer('clock_status', CLOCKED_OUT);
    expect(page.text('status')).toBe('Automatyczny clock-in…');
    page.bridge.emit('auto-clock-in-retry', { attempt: 2, attempts: 10, delay_secs: 10 });
    expect(page.text('status')).toBe('Automatyczny clock-in: brak połączenia z serwerem Kronvik. Kolejna próba za 10 s (2 z 10)…');
    page.bridge.emit('auto-clock-in-retry', { attempt: 2, attempts: 10, delay_secs: null });
    expect(page.text('status')).toBe('Automatyczny clock-in: łączenie z serwerem Kronvik (próba 2 z 10)…');
    await page.bridge.answer('auto_clock_in', atWork('2025-03-10T08:55:00'));
    expect(page.bridge.argsOf('notify')).toEqual([{ title: 'Rozpoczęto pracę', body: 'Automatyczny clock-in o 08:55.' }]);
    expect(page.visible('status')).toBe(false);
    page.bridge.emit('auto-clock-in-retry', { attempt: 3, attempts: 10, delay_secs: 10 });
    expect(page.visible('status')).toBe(false);
  });

  it.each([
    ['a start 10 minutes ago', CLOCKED_OUT, atWork('2025-03-10T08:50:00')],
    ['already at work before', atWork(), atWork()],
  ])('gives no notification for %s', async (_name, before, answer) => {
    const page = await openPage();
    await page.bridge.answer('session_info', { logged_in: true, firstname: 'Anna' });
    await page.bridge.answer('clock_status', before);
    await page.bridge.answer('auto_clock_in', answer);
    expect(page.bridge.argsOf('notify')).toEqual([]);
  });

  it('an event during a clock action waits for it to end', async () => {
    const page = await signedInPage(CLOCKED_OUT);
    await page.click('btn-clock-in');
    page.bridge.emit('auto-clock-in');
    await settle();
    expect(page.bridge.has('auto_clock_in')).toBe(false);
    expect(page.bridge.messages('info').at(-1)).toBe('UI: zdarzenie auto-clock-in – odłożone, trwa inna akcja');
    await vi.advanceTimersByTimeAsync(100);
    await page.bridge.answer('clock_in', atWork('2025-03-10T09:00:00'));
    expect(page.bridge.messages('info').at(-1)).toBe('UI: odłożony automatyczny clock-in – wykonuję po zakończeniu poprzedniej akcji');
    await page.bridge.answer('auto_clock_in', null);
    expect(page.bridge.argsOf('notify')).toEqual([]);
    expect(page.visible('btn-break')).toBe(true);
  });

  it('an event while signed out waits for the sign-in', async () => {
    const page = await openPage();
    await page.bridge.answer('session_info', { logged_in: false });
    page.bridge.emit('auto-clock-in');
    await settle();
    expect(page.bridge.has('auto_clock_in')).toBe(false);
    expect(page.bridge.messages('info').at(-1)).toBe('UI: zdarzenie auto-clock-in – czeka na zalogowanie');
  });

  it('ALREADY_CLOCKED_IN re-reads the status without error or notification', async () => {
    const page = await signedInPage(CLOCKED_OUT);
    page.bridge.emit('auto-clock-in');
    await settle();
    await page.bridge.fail('auto_clock_in', { code: 'ALREADY_CLOCKED_IN', kind: 'api', message: 'Już pracujesz.' });
    expect(page.bridge.messages('info').at(-1)).toBe('UI: odświeżenie statusu (automatyczny clock-in wyprzedzony ręcznym)');
    await page.bridge.answer('clock_status', atWork());
    expect(page.visible('message-bar')).toBe(false);
    expect(page.bridge.argsOf('notify')).toEqual([]);
    expect(page.visible('btn-clock-out')).toBe(true);
  });

  it('another failure notifies and shows the error without retry, keeping an earlier error until then', async () => {
    const page = await signedInPage(CLOCKED_OUT);
    await page.click('btn-clock-in');
    await page.bridge.fail('clock_in', NETWORK);
    page.bridge.emit('auto-clock-in');
    await settle();
    expect(page.text('error')).toBe(NETWORK.message);
    await page.bridge.fail('auto_clock_in', { ...NETWORK, kind: 'timeout', message: 'Serwer Kronvik nie odpowiada. Spróbuj ponownie.' });
    expect(page.bridge.argsOf('notify')).toEqual([
      { title: 'Nie udało się rozpocząć pracy automatycznie', body: 'Serwer Kronvik nie odpowiada. Spróbuj ponownie. Otwórz Kronvik z zasobnika.' },
    ]);
    expect(page.text('error')).toBe('Serwer Kronvik nie odpowiada. Spróbuj ponownie.');
    expect(page.visible('btn-retry')).toBe(false);
  });
});

describe('sign-in', () => {
  async function signedOut(): Promise<Page> {
    const page = await openPage();
    await page.bridge.answer('session_info', { logged_in: false, firstname: null, lastname: null });
    return page;
  }

  it('follows the browser, then reads the status and asks for the automatic clock-in', async () => {
    const page = await signedOut();
    await page.click('btn-login');
    expect(page.text('status')).toBe('Dokończ logowanie w przeglądarce…');
    expect([...page.el('status').classList]).toEqual(['status', 'loading']);
    expect(page.visible('btn-login')).toBe(false);
    expect(page.visible('btn-reopen-login') && page.visible('btn-cancel-login')).toBe(true);
    page.bridge.emit('login-callback');
    expect(page.text('status')).toBe('Logowanie…');
    expect(page.visible('btn-reopen-login')).toBe(false);
    await page.bridge.answer('login', { logged_in: true, firstname: 'Anna', lastname: 'Nowak' });
    expect(page.bridge.messages('info').at(-1)).toBe('UI: odświeżenie statusu (po zalogowaniu)');
    await page.bridge.answer('clock_status', CLOCKED_OUT);
    expect(page.text('greeting')).toBe('Dzień dobry, Anna');
    expect(page.bridge.has('auto_clock_in')).toBe(true);
  });

  it('a cancelled sign-in shows its message and offers the sign-in again', async () => {
    const page = await signedOut();
    await page.click('btn-login');
    await page.click('btn-cancel-login');
    expect(page.bridge.names()).toContain('cancel_login');
    await page.bridge.fail('login', { code: null, kind: 'cancelled', message: 'Logowanie anulowane.' });
    expect(page.text('error')).toBe('Logowanie anulowane.');
    expect(page.visible('btn-login')).toBe(true);
    expect(page.bridge.has('auto_clock_in')).toBe(false);
  });

  it('a failed reopen shows its error beside the running sign-in', async () => {
    const page = await signedOut();
    await page.click('btn-login');
    await page.click('btn-reopen-login');
    await page.bridge.fail('reopen_login_browser', { code: null, kind: 'internal', message: 'Logowanie już się zakończyło.' });
    expect(page.text('error')).toBe('Logowanie już się zakończyło.');
    expect(page.bridge.messages('warn')).toEqual([]);
    expect(page.bridge.messages('info').at(-1)).toBe('UI: ponowne otwarcie strony logowania');
  });
});

describe('settings', () => {
  async function settingsPage(): Promise<Page> {
    const page = await signedInPage(CLOCKED_OUT);
    await page.click('btn-settings');
    expect(page.el<HTMLInputElement>('autostart').disabled).toBe(true);
    await page.bridge.answer('autostart_settings', { enabled: true, clock_in: false });
    return page;
  }
  const box = (page: Page, id: string) => page.el<HTMLInputElement>(id);

  it('saves a change and confirms it for 5 s', async () => {
    const page = await settingsPage();
    expect(page.visible('settings-view') && page.visible('btn-back')).toBe(true);
    expect(page.visible('home-view') || page.visible('btn-settings') || page.visible('btn-refresh')).toBe(false);
    expect(page.text('account')).toBe('Zalogowano jako Anna Nowak');
    expect(box(page, 'autostart').checked).toBe(true);
    box(page, 'auto-clock-in').click();
    await settle();
    expect(page.bridge.argsOf('set_autostart')).toEqual([{ enabled: true, clockIn: true }]);
    expect(page.bridge.messages('info').at(-1)).toBe('UI: autostart włączony, clock-in włączony');
    expect(page.el('auto-clock-in').closest('label')!.classList.contains('is-saving')).toBe(true);
    expect(box(page, 'autostart').disabled && box(page, 'auto-clock-in').disabled).toBe(true);
    await page.bridge.answer('set_autostart', { enabled: true, clock_in: true });
    expect(page.text('settings-status')).toBe('Zapisano ustawienia');
    expect(page.visible('message-bar')).toBe(true);
    await vi.advanceTimersByTimeAsync(4_999);
    expect(page.visible('settings-status')).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(page.visible('message-bar')).toBe(false);
  });

  it('turning autostart off sends the clock-in off too', async () => {
    const page = await settingsPage();
    box(page, 'auto-clock-in').checked = true;
    box(page, 'autostart').click();
    await settle();
    expect(page.bridge.argsOf('set_autostart')).toEqual([{ enabled: false, clockIn: false }]);
    expect(page.bridge.messages('info').at(-1)).toBe('UI: autostart wyłączony, clock-in wyłączony');
  });

  it('a failed save puts both boxes back and shows the error; leaving clears it', async () => {
    const page = await settingsPage();
    box(page, 'autostart').click();
    await settle();
    expect(page.text('auto-clock-in-hint')).toMatch(/^Wymaga uruchamiania razem z Windows\. Po uruchomieniu, wybudzeniu/);
    await page.bridge.fail('set_autostart', { code: null, kind: 'internal', message: 'Nie udało się zapisać ustawień autostartu.' });
    expect(box(page, 'autostart').checked).toBe(true);
    expect(box(page, 'auto-clock-in').checked).toBe(false);
    expect(box(page, 'autostart').disabled).toBe(false);
    expect(page.text('error')).toBe('Nie udało się zapisać ustawień autostartu.');
    expect(page.visible('settings-status')).toBe(false);
    expect(page.visible('btn-retry')).toBe(false);
    expect(page.text('auto-clock-in-hint')).toBe(
      'Po uruchomieniu, wybudzeniu lub odblokowaniu komputera Kronvik sam rozpocznie pracę, jeśli jeszcze nie trwa – także wtedy, gdy włączysz komputer prywatnie.',
    );
    await page.click('btn-back');
    expect(page.visible('message-bar')).toBe(false);
    expect(page.visible('home-view') && page.visible('btn-clock-in')).toBe(true);
  });
});
