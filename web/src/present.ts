// What the page shows for a page state at a moment: a plain description the DOM binding applies.

import {
  MULTIPLE_CLOCK_IN_DISABLED,
  breakStart,
  clockTime,
  durationText,
  greeting,
  timerText,
  workTime,
} from './format';
import type { ButtonAction, PageState } from './types';

export const BUSY_TEXT: Record<ButtonAction, string> = {
  clock_in: 'Rozpoczynanie pracy…',
  break_start: 'Rozpoczynanie…',
  break_stop: 'Wznawianie…',
  clock_out: 'Kończenie…',
  refresh: 'Odświeżanie…',
  logout: 'Wylogowywanie…',
};

export const HINT_PREFIX = 'Wymaga uruchamiania razem z Windows. ';

/** What one element shows; an absent member leaves that side of the element as it is. */
export interface ElementView {
  text?: string;
  hidden?: boolean;
  disabled?: boolean;
  checked?: boolean;
  /** Classes switched on (true) or off (false). */
  classes?: Record<string, boolean>;
  /** The busy look of an action button: class is-busy and aria-busy. */
  busy?: boolean;
}

/** Element id to what it shows; a settings row is named by its checkbox id and ROW. */
export type ViewModel = Record<string, ElementView>;

export const ROW = ':row';

export const BUTTON_IDS: Record<ButtonAction, string> = {
  clock_in: 'btn-clock-in',
  break_start: 'btn-break',
  break_stop: 'btn-resume',
  clock_out: 'btn-clock-out',
  refresh: 'btn-refresh',
  logout: 'btn-logout',
};

interface Overlay {
  text: string;
  delayed: boolean;
}

export function statusValue(state: PageState): string | null {
  return state.session.logged_in ? (state.current?.status ?? null) : null;
}

export function isWorking(state: PageState): boolean {
  const value = statusValue(state);
  return value === 'clocked_in' || value === 'on_break';
}

export function blockingRuns(state: PageState): boolean {
  return state.running !== null && state.running !== 'refresh';
}

function overlay(state: PageState): Overlay | null {
  if (state.signingIn) {
    const text = state.waitingForBrowser ? 'Dokończ logowanie w przeglądarce…' : 'Logowanie…';
    return { text, delayed: false };
  }
  if (state.autoProgress !== null) return { text: state.autoProgress, delayed: true };
  if (
    state.session.logged_in &&
    state.current === null &&
    (state.startRead || state.running === 'refresh')
  ) {
    return { text: 'Pobieranie statusu…', delayed: true };
  }
  return null;
}

export function detailText(state: PageState, now: number): string {
  if (!state.session.logged_in) {
    if (state.waitingForBrowser) return 'Nie widzisz strony logowania? Otwórz ją ponownie.';
    return state.signingIn ? '' : 'Logowanie otworzy się w przeglądarce.';
  }
  const value = statusValue(state);
  const checkin = state.current?.checkin;
  switch (value) {
    case 'clocked_in':
      return checkin?.start_date ? `Początek pracy: ${clockTime(checkin.start_date)}` : '';
    case 'on_break': {
      if (!checkin?.start_date) return '';
      const since = breakStart(checkin, state.breakStartFallback);
      return (
        `Przerwa od ${clockTime(since)} (${durationText(now - since)}) · ` +
        `praca od ${clockTime(checkin.start_date)}`
      );
    }
    case 'clocked_out': {
      if (!checkin?.start_date || !checkin.end_date) return 'Nie rozpoczęto dziś pracy.';
      const work = durationText(workTime(value, checkin, now, state.breakStartFallback));
      return `Dziś: ${clockTime(checkin.start_date)}–${clockTime(checkin.end_date)} · ${work} pracy`;
    }
    default:
      return '';
  }
}

/** The timer and, during a break, the detail line: what the one-second tick updates. */
export function tickView(state: PageState, now: number): ViewModel {
  const checkin = state.current?.checkin;
  if (!checkin?.start_date) return {};
  const value = statusValue(state);
  const vm: ViewModel = {
    timer: { text: timerText(workTime(value, checkin, now, state.breakStartFallback)) },
  };
  if (value === 'on_break') vm.detail = { text: detailText(state, now) };
  return vm;
}

function statusView(state: PageState, over: Overlay | null): ElementView {
  const value = statusValue(state);
  let text: string;
  if (over) text = over.text;
  else if (!state.session.logged_in) text = 'Zaloguj się, aby rejestrować czas pracy';
  else if (value === 'on_break') text = 'Przerwa';
  else text = value ? '' : 'Nie udało się pobrać statusu.';
  return {
    text,
    hidden: !text,
    classes: {
      loading: !!over,
      delayed: !!over?.delayed,
      'on-break': !over && value === 'on_break',
    },
  };
}

function accountText(state: PageState): string {
  if (!state.session.logged_in) return 'Nie zalogowano';
  const names = [state.session.firstname, state.session.lastname].filter((n) => !!n);
  return names.length ? `Zalogowano jako ${names.join(' ')}` : 'Zalogowano';
}

export function present(state: PageState, now: number, hintText: string): ViewModel {
  const signedIn = state.session.logged_in;
  const value = statusValue(state);
  const over = overlay(state);
  const blocking = blockingRuns(state);
  const anyRuns = state.running !== null;
  const block =
    signedIn && value === 'clocked_out' ? (state.current?.clock_in_blocked ?? null) : null;
  const working = isWorking(state);
  const settings = state.settingsShown;
  const linkHidden = !signedIn || settings;
  const blockedText = block && block.code !== MULTIPLE_CLOCK_IN_DISABLED ? block.message : '';
  const firstName = state.session.firstname;
  const hello = greeting(new Date(now));
  const boxLocked = state.settingsLoading || state.savingRow !== null;
  const waiting = state.waitingForBrowser;
  const vm: ViewModel = {
    greeting: { text: signedIn ? (firstName ? `${hello}, ${firstName}` : hello) : 'Kronvik' },
    status: statusView(state, over),
    'btn-login': { hidden: signedIn || state.signingIn, disabled: blocking },
    'btn-reopen-login': { hidden: !waiting },
    'btn-cancel-login': { hidden: !waiting },
    'clock-in-blocked': { text: blockedText, hidden: !blockedText },
    'home-view': { hidden: settings },
    'settings-view': { hidden: !settings },
    'btn-back': { hidden: !settings },
    'btn-settings': { hidden: settings },
    'btn-retry': {
      hidden: settings || !(state.hasRetry || (signedIn && !state.current && !over)),
      disabled: anyRuns,
    },
    error: { text: state.errorText },
    'settings-status': { text: state.confirmation, hidden: !state.confirmation },
    'message-bar': { hidden: !state.errorText && !state.confirmation },
    'sr-status': { text: state.running ? BUSY_TEXT[state.running] : '' },
    autostart: { checked: state.boxes.enabled, disabled: boxLocked },
    'auto-clock-in': { checked: state.boxes.clock_in, disabled: boxLocked || !state.boxes.enabled },
    'auto-clock-in-hint': { text: state.boxes.enabled ? hintText : HINT_PREFIX + hintText },
    ['autostart' + ROW]: { classes: { 'is-saving': state.savingRow === 'autostart' } },
    ['auto-clock-in' + ROW]: { classes: { 'is-saving': state.savingRow === 'auto-clock-in' } },
    account: { text: accountText(state) },
    detail: { text: detailText(state, now) },
    timer: { hidden: !working, classes: { 'on-break': value === 'on_break' } },
  };
  const shown: Record<ButtonAction, boolean> = {
    clock_in: value === 'clocked_out' && !block,
    break_start: value === 'clocked_in',
    break_stop: value === 'on_break',
    clock_out: working,
    refresh: !linkHidden,
    logout: !linkHidden,
  };
  for (const [action, id] of Object.entries(BUTTON_IDS) as [ButtonAction, string][]) {
    vm[id] = {
      hidden: !shown[action],
      disabled: action === 'refresh' || action === 'logout' ? anyRuns : blocking,
      busy: state.running === action,
    };
  }
  return vm;
}
