// Texts, times and error rules of the page: pure functions, no DOM and no bridge.

import type { CheckIn, ClockInState, PageError } from './types';

export const MULTIPLE_CLOCK_IN_DISABLED = 'MULTIPLE_CLOCK_IN_DISABLED';
export const UNKNOWN_TIME = '--:--';

const TIME_FORMAT = new Intl.DateTimeFormat('pl-PL', { hour: '2-digit', minute: '2-digit' });

/** Milliseconds since the epoch, or null for an absent or unreadable text. */
export function parseDate(text: string | null | undefined): number | null {
  if (text === null || text === undefined || text === '') return null;
  const ms = new Date(text).getTime();
  return Number.isFinite(ms) ? ms : null;
}

/** Local time of day, two-digit hour and minute; "--:--" when the date cannot be read. */
export function clockTime(when: string | number | null | undefined): string {
  const ms = typeof when === 'number' ? when : parseDate(when);
  if (ms === null || !Number.isFinite(ms)) return UNKNOWN_TIME;
  return TIME_FORMAT.format(ms);
}

export function durationText(ms: number): string {
  const m = Math.max(0, Math.floor(ms / 60000)) || 0;
  const h = Math.floor(m / 60);
  return h > 0 ? `${h} h ${m % 60} min` : `${m} min`;
}

export function timerText(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000)) || 0;
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(Math.floor(s / 3600))}:${two(Math.floor((s % 3600) / 60))}:${two(s % 60)}`;
}

export function greeting(now: Date): string {
  const hour = now.getHours();
  return hour >= 18 || hour < 5 ? 'Dobry wieczór' : 'Dzień dobry';
}

/** The break start: the server's when it can be read, else the moment the page saw the break. */
export function breakStart(checkin: CheckIn | null | undefined, fallback: number): number {
  return parseDate(checkin?.pause_started_at) ?? fallback;
}

/** Work time of a check-in in milliseconds; a date that cannot be read counts as no work. */
export function workTime(
  statusValue: string | null,
  checkin: CheckIn | null | undefined,
  now: number,
  fallback: number,
): number {
  if (!checkin?.start_date) return 0;
  const start = parseDate(checkin.start_date);
  if (start === null) return 0;
  let end: number | null = now;
  if (statusValue === 'on_break') {
    end = breakStart(checkin, fallback);
  } else if (statusValue === 'clocked_out' && checkin.end_date) {
    end = parseDate(checkin.end_date);
  }
  if (end === null) return 0;
  const pause = Number(checkin.pause_seconds ?? 0) || 0;
  return Math.max(0, end - start - pause * 1000);
}

export function isRetryable(error: PageError): boolean {
  if (error.kind === 'network' || error.kind === 'timeout') return true;
  if (error.kind !== 'api' || error.code === null) return false;
  return error.code === 'INVALID_RESPONSE' || /^HTTP_5[0-9]{2}$/.test(error.code);
}

function asText(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.message;
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
}

/** Every failure as {kind, code, message}: the program's error object as it is, anything else internal. */
export function normaliseError(value: unknown): PageError {
  if (typeof value === 'object' && value !== null && 'message' in value && !(value instanceof Error)) {
    const v = value as { kind?: unknown; code?: unknown; message: unknown };
    return {
      kind: typeof v.kind === 'string' ? v.kind : 'internal',
      code: typeof v.code === 'string' ? v.code : null,
      message: asText(v.message),
    };
  }
  return { kind: 'internal', code: null, message: asText(value) };
}

/** The reason text of an unhandled rejection. */
export function rejectionText(reason: unknown): string {
  if (reason instanceof Error) return reason.message;
  if (typeof reason === 'object' && reason !== null && 'kind' in reason) {
    const r = reason as { kind: unknown; code?: unknown };
    return `kind=${String(r.kind)} error_code=${r.code ? String(r.code) : '-'}`;
  }
  return asText(reason);
}

export interface TrayInfo {
  status: string;
  tooltip: string;
}

export function trayInfo(
  signedIn: boolean,
  status: ClockInState | null,
  now: number,
  fallback: number,
): TrayInfo {
  if (!signedIn) return { status: 'logged_out', tooltip: 'Kronvik – niezalogowany' };
  const blocked = status?.status === 'clocked_out' && status.clock_in_blocked;
  const name = blocked ? 'clock_in_blocked' : (status?.status ?? 'unknown');
  const checkin = status?.checkin;
  let tooltip = 'Kronvik';
  if (name === 'clocked_in' && checkin?.start_date) {
    const work = durationText(workTime(name, checkin, now, fallback));
    tooltip = `Kronvik – w pracy od ${clockTime(checkin.start_date)} (${work})`;
  } else if (name === 'on_break' && checkin) {
    const work = durationText(workTime(name, checkin, now, fallback));
    tooltip = `Kronvik – przerwa od ${clockTime(breakStart(checkin, fallback))} (praca: ${work})`;
  } else if (name === 'clocked_out' || name === 'clock_in_blocked') {
    tooltip = 'Kronvik – poza pracą';
  }
  return { status: name, tooltip };
}

export const trayKey = (info: TrayInfo): string => `${info.status}|${info.tooltip}`;
