// Records exchanged with the program, as the page reads them.

export interface CheckIn {
  id?: number;
  start_date?: string | null;
  end_date?: string | null;
  seconds?: number | null;
  pause_seconds?: number | null;
  pause_started_at?: string | null;
}

export interface ClockInBlocked {
  code: string;
  message: string;
}

export interface ClockInState {
  status: string;
  checkin?: CheckIn | null;
  auto_clockin_enabled?: boolean | null;
  clock_in_blocked?: ClockInBlocked | null;
}

export interface SessionInfo {
  logged_in: boolean;
  firstname?: string | null;
  lastname?: string | null;
}

export interface AutostartSettings {
  enabled: boolean;
  clock_in: boolean;
}

export interface AutoClockInRetry {
  attempt: number;
  attempts: number;
  delay_secs: number | null;
}

/** A failed command, after normalisation. */
export interface PageError {
  kind: string;
  code: string | null;
  message: string;
}

export type ClockAction = 'clock_in' | 'break_start' | 'break_stop' | 'clock_out';
export type ButtonAction = ClockAction | 'refresh' | 'logout';
export type SettingsRow = 'autostart' | 'auto-clock-in';

export const CLOCK_ACTIONS: readonly ClockAction[] = [
  'clock_in',
  'break_start',
  'break_stop',
  'clock_out',
];

/** The part of the page state that rendering reads. */
export interface PageState {
  session: SessionInfo;
  /** The last applied status answer. */
  current: ClockInState | null;
  running: ButtonAction | null;
  startRead: boolean;
  focusRead: boolean;
  autoProgress: string | null;
  errorKind: string | null;
  errorText: string;
  hasRetry: boolean;
  confirmation: string;
  settingsLoading: boolean;
  savingRow: SettingsRow | null;
  signingIn: boolean;
  waitingForBrowser: boolean;
  settingsShown: boolean;
  /** What the two checkboxes hold right now. */
  boxes: AutostartSettings;
  breakStartFallback: number;
}
