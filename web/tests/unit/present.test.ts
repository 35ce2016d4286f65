import { describe, expect, it } from 'vitest';
import { detailText, present, tickView } from '../../src/present';
import { initialState } from '../../src/state';
import type { ClockInState, PageState } from '../../src/types';

const at = (hhmm: string) => new Date(`2025-03-10T${hhmm}:00`).getTime();
const HINT = 'Po uruchomieniu komputera Kronvik sam rozpocznie pracę.';

function signedIn(current: ClockInState | null, more: Partial<PageState> = {}): PageState {
  return {
    ...initialState(),
    session: { logged_in: true, firstname: 'Anna', lastname: 'Nowak' },
    current,
    ...more,
  };
}

const status = (s: string, checkin: ClockInState['checkin'] = null, blocked: ClockInState['clock_in_blocked'] = null) => ({
  status: s,
  checkin,
  clock_in_blocked: blocked,
});

describe('detail line', () => {
  it.each<[string, PageState, string]>([
    ['signed out', initialState(), 'Logowanie otworzy się w przeglądarce.'],
    ['waiting for the browser', { ...initialState(), signingIn: true, waitingForBrowser: true }, 'Nie widzisz strony logowania? Otwórz ją ponownie.'],
    ['sign-in after the callback', { ...initialState(), signingIn: true }, ''],
    ['at work', signedIn(status('clocked_in', { id: 1, start_date: '2025-03-10T08:00:00' })), 'Początek pracy: 08:00'],
    ['at work without a start', signedIn(status('clocked_in', { id: 1 })), ''],
    ['at work, start unreadable', signedIn(status('clocked_in', { id: 1, start_date: 'jutro' })), 'Początek pracy: --:--'],
    [
      'on a break',
      signedIn(status('on_break', { id: 1, start_date: '2025-03-10T08:00:00', pause_started_at: '2025-03-10T12:00:00' })),
      'Przerwa od 12:00 (17 min) · praca od 08:00',
    ],
    [
      'on a break, start from the page',
      signedIn(status('on_break', { id: 1, start_date: '2025-03-10T08:00:00' }), { breakStartFallback: at('11:00') }),
      'Przerwa od 11:00 (1 h 17 min) · praca od 08:00',
    ],
    ['on a break without a start', signedIn(status('on_break', { id: 1 })), ''],
    [
      'clocked out',
      signedIn(status('clocked_out', { id: 1, start_date: '2025-03-10T08:00:00', end_date: '2025-03-10T16:30:00', pause_seconds: 1800 })),
      'Dziś: 08:00–16:30 · 8 h 0 min pracy',
    ],
    ['clocked out, no work today', signedIn(status('clocked_out')), 'Nie rozpoczęto dziś pracy.'],
    ['clocked out, end only', signedIn(status('clocked_out', { id: 1, end_date: '2025-03-10T16:30:00' })), 'Nie rozpoczęto dziś pracy.'],
    ['another status', signedIn(status('holiday')), ''],
    ['no status', signedIn(null), ''],
  ])('%s', (_name, state, text) => {
    expect(detailText(state, at('12:17'))).toBe(text);
  });
});

describe('status line and buttons', () => {
  const shown = (state: PageState) => {
    const vm = present(state, at('10:00'), HINT);
    const ids = ['btn-login', 'btn-clock-in', 'clock-in-blocked', 'btn-break', 'btn-resume', 'btn-clock-out', 'btn-refresh', 'btn-logout', 'btn-retry', 'timer'];
    return {
      status: vm.status.hidden ? null : vm.status.text,
      visible: ids.filter((id) => vm[id].hidden === false),
    };
  };

  it.each<[string, PageState, string | null, string[]]>([
    ['signed out', initialState(), 'Zaloguj się, aby rejestrować czas pracy', ['btn-login']],
    ['signing in', { ...initialState(), signingIn: true, waitingForBrowser: true }, 'Dokończ logowanie w przeglądarce…', []],
    ['signing in after the callback', { ...initialState(), signingIn: true }, 'Logowanie…', []],
    ['first read running', signedIn(null, { startRead: true }), 'Pobieranie statusu…', ['btn-refresh', 'btn-logout']],
    ['status unreadable', signedIn(null), 'Nie udało się pobrać statusu.', ['btn-refresh', 'btn-logout', 'btn-retry']],
    ['clocked out', signedIn(status('clocked_out')), null, ['btn-clock-in', 'btn-refresh', 'btn-logout']],
    ['at work', signedIn(status('clocked_in')), null, ['btn-break', 'btn-clock-out', 'btn-refresh', 'btn-logout', 'timer']],
    ['on a break', signedIn(status('on_break')), 'Przerwa', ['btn-resume', 'btn-clock-out', 'btn-refresh', 'btn-logout', 'timer']],
    ['blocked', signedIn(status('clocked_out', null, { code: 'LIMIT', message: 'Limit wejść' })), null, ['clock-in-blocked', 'btn-refresh', 'btn-logout']],
    ['blocked silently', signedIn(status('clocked_out', null, { code: 'MULTIPLE_CLOCK_IN_DISABLED', message: 'x' })), null, ['btn-refresh', 'btn-logout']],
    ['a block while at work is ignored', signedIn(status('clocked_in', null, { code: 'LIMIT', message: 'x' })), null, ['btn-break', 'btn-clock-out', 'btn-refresh', 'btn-logout', 'timer']],
    ['automatic clock-in', signedIn(status('clocked_out'), { autoProgress: 'Automatyczny clock-in…' }), 'Automatyczny clock-in…', ['btn-clock-in', 'btn-refresh', 'btn-logout']],
    ['settings shown', signedIn(status('clocked_out'), { settingsShown: true, hasRetry: true }), null, ['btn-clock-in']],
  ])('%s', (_name, state, statusText, visible) => {
    expect(shown(state)).toEqual({ status: statusText, visible });
  });

  it('marks the overlay delay and the break colour on the status line', () => {
    const classes = (state: PageState) => present(state, at('10:00'), HINT).status.classes;
    expect(classes({ ...initialState(), signingIn: true })).toEqual({ loading: true, delayed: false, 'on-break': false });
    expect(classes(signedIn(null, { running: 'refresh' }))).toEqual({ loading: true, delayed: true, 'on-break': false });
    expect(classes(signedIn(status('on_break')))).toEqual({ loading: false, delayed: false, 'on-break': true });
  });

  it.each<[string, PageState['running'], boolean, boolean]>([
    ['a refresh keeps the clock buttons usable', 'refresh', false, true],
    ['a clock action blocks everything', 'clock_in', true, true],
    ['a sign-out blocks everything', 'logout', true, true],
    ['nothing runs', null, false, false],
  ])('%s', (_name, running, clockDisabled, linksDisabled) => {
    const vm = present(signedIn(status('clocked_in'), { running }), at('10:00'), HINT);
    expect(vm['btn-break'].disabled).toBe(clockDisabled);
    expect(vm['btn-clock-out'].disabled).toBe(clockDisabled);
    expect(vm['btn-refresh'].disabled).toBe(linksDisabled);
    expect(vm['btn-logout'].disabled).toBe(linksDisabled);
    expect(vm['btn-retry'].disabled).toBe(linksDisabled);
    const busyText: Record<string, string> = { refresh: 'Odświeżanie…', clock_in: 'Rozpoczynanie pracy…', logout: 'Wylogowywanie…' };
    expect(vm['sr-status'].text).toBe(busyText[running ?? ''] ?? '');
  });
});

describe('greeting, account and settings', () => {
  it.each<[string, PageState, string, string]>([
    ['signed out', initialState(), 'Kronvik', 'Nie zalogowano'],
    ['both names', signedIn(null), 'Dzień dobry, Anna', 'Zalogowano jako Anna Nowak'],
    ['last name only', { ...signedIn(null), session: { logged_in: true, firstname: null, lastname: 'Nowak' } }, 'Dzień dobry', 'Zalogowano jako Nowak'],
    ['no names', { ...signedIn(null), session: { logged_in: true } }, 'Dzień dobry', 'Zalogowano'],
  ])('%s', (_name, state, hello, account) => {
    const vm = present(state, at('17:59'), HINT);
    expect(vm.greeting.text).toBe(hello);
    expect(vm.account.text).toBe(account);
  });

  it.each<[string, Partial<PageState>, boolean, boolean, string]>([
    ['autostart off', { boxes: { enabled: false, clock_in: true } }, false, true, `Wymaga uruchamiania razem z Windows. ${HINT}`],
    ['autostart on', { boxes: { enabled: true, clock_in: false } }, false, false, HINT],
    ['loading', { settingsLoading: true, boxes: { enabled: true, clock_in: false } }, true, true, HINT],
    ['saving', { savingRow: 'auto-clock-in', boxes: { enabled: true, clock_in: true } }, true, true, HINT],
  ])('checkboxes: %s', (_name, more, firstDisabled, secondDisabled, hint) => {
    const vm = present({ ...initialState(), settingsShown: true, ...more }, at('10:00'), HINT);
    expect(vm.autostart.disabled).toBe(firstDisabled);
    expect(vm['auto-clock-in'].disabled).toBe(secondDisabled);
    expect(vm['auto-clock-in-hint'].text).toBe(hint);
  });
});

describe('tick', () => {
  it('leaves the timer alone without a start and moves the break detail with the clock', () => {
    const working = signedIn(status('clocked_in', { id: 1 }));
    expect(tickView(working, at('10:00'))).toEqual({});
    const onBreak = signedIn(status('on_break', { id: 1, start_date: '2025-03-10T08:00:00', pause_started_at: '2025-03-10T12:00:00' }));
    expect(tickView(onBreak, at('12:05'))).toEqual({
      timer: { text: '04:00:00' },
      detail: { text: 'Przerwa od 12:00 (5 min) · praca od 08:00' },
    });
    expect(tickView(onBreak, at('12:06')).detail?.text).toBe('Przerwa od 12:00 (6 min) · praca od 08:00');
  });
});
