import { describe, expect, it } from 'vitest';
import {
  clockTime,
  durationText,
  greeting,
  isRetryable,
  normaliseError,
  rejectionText,
  timerText,
  trayInfo,
  trayKey,
  workTime,
} from '../../src/format';
import type { CheckIn, ClockInState } from '../../src/types';

const at = (hhmm: string) => new Date(`2025-03-10T${hhmm}:00`).getTime();
const MIN = 60_000;
const HOUR = 60 * MIN;

describe('durations and the timer', () => {
  it.each([
    [0, '0 min'],
    [MIN - 1, '0 min'],
    [59 * MIN + 59_999, '59 min'],
    [HOUR, '1 h 0 min'],
    [HOUR + 45 * MIN, '1 h 45 min'],
    [26 * HOUR + 5 * MIN, '26 h 5 min'],
    [-5 * MIN, '0 min'],
    [Number.NaN, '0 min'],
  ])('duration of %d ms is %s', (ms, text) => {
    expect(durationText(ms)).toBe(text);
  });

  it.each([
    [0, '00:00:00'],
    [999, '00:00:00'],
    [7_000, '00:00:07'],
    [HOUR + 45 * MIN, '01:45:00'],
    [123 * HOUR + 4 * MIN + 5_000, '123:04:05'],
    [-30_000, '00:00:00'],
    [Number.NaN, '00:00:00'],
  ])('timer of %d ms is %s', (ms, text) => {
    expect(timerText(ms)).toBe(text);
  });
});

describe('greeting and clock time', () => {
  it.each([
    ['04:59', 'Dobry wieczór'],
    ['05:00', 'Dzień dobry'],
    ['17:59', 'Dzień dobry'],
    ['18:00', 'Dobry wieczór'],
    ['23:30', 'Dobry wieczór'],
    ['00:00', 'Dobry wieczór'],
  ])('at %s the greeting is %s', (hhmm, text) => {
    expect(greeting(new Date(at(hhmm)))).toBe(text);
  });

  it.each([
    ['2025-03-10T08:05:00', '08:05'],
    ['2025-03-10T07:05:00Z', '08:05'],
    ['2025-07-10T21:30:00+00:00', '23:30'],
    ['wczoraj', '--:--'],
    ['', '--:--'],
    [null, '--:--'],
  ])('clock time of %s is %s', (text, shown) => {
    expect(clockTime(text)).toBe(shown);
  });
});

describe('work time', () => {
  const checkin = (fields: Partial<CheckIn>): CheckIn => ({ id: 1, ...fields });
  it.each<[string, string | null, CheckIn | null, number, number]>([
    ['at work, pause counted', 'clocked_in', checkin({ start_date: '2025-03-10T08:00:00', pause_seconds: 900 }), at('10:00'), HOUR + 45 * MIN],
    ['on a break, stands at the break start', 'on_break', checkin({ start_date: '2025-03-10T08:00:00', pause_started_at: '2025-03-10T12:00:00' }), at('12:25'), 4 * HOUR],
    ['on a break without its start, uses the page fallback', 'on_break', checkin({ start_date: '2025-03-10T08:00:00' }), at('12:25'), 3 * HOUR],
    ['clocked out, the total', 'clocked_out', checkin({ start_date: '2025-03-10T08:00:00', end_date: '2025-03-10T16:30:00', pause_seconds: 1800 }), at('20:00'), 8 * HOUR],
    ['clocked out without end, runs to now', 'clocked_out', checkin({ start_date: '2025-03-10T08:00:00' }), at('09:00'), HOUR],
    ['a start in the future', 'clocked_in', checkin({ start_date: '2025-03-10T11:00:00' }), at('10:00'), 0],
    ['no start', 'clocked_in', checkin({}), at('10:00'), 0],
    ['no check-in', 'clocked_in', null, at('10:00'), 0],
    ['a start that cannot be read', 'clocked_in', checkin({ start_date: 'rano' }), at('10:00'), 0],
    ['an end that cannot be read', 'clocked_out', checkin({ start_date: '2025-03-10T08:00:00', end_date: '??' }), at('20:00'), 0],
  ])('%s', (_name, status, ci, now, expected) => {
    expect(workTime(status, ci, now, at('11:00'))).toBe(expected);
  });
});

describe('errors', () => {
  it.each([
    [{ kind: 'network', code: null }, true],
    [{ kind: 'timeout', code: null }, true],
    [{ kind: 'api', code: 'INVALID_RESPONSE' }, true],
    [{ kind: 'api', code: 'HTTP_503' }, true],
    [{ kind: 'api', code: 'HTTP_5031' }, false],
    [{ kind: 'api', code: 'HTTP_404' }, false],
    [{ kind: 'api', code: 'HTTP_5X0' }, false],
    [{ kind: 'api', code: 'ACCESS_DENIED' }, false],
    [{ kind: 'oauth', code: 'HTTP_500' }, false],
    [{ kind: 'session_expired', code: null }, false],
    [{ kind: 'internal', code: null }, false],
  ])('%o retryable: %s', (error, retryable) => {
    expect(isRetryable({ message: 'x', ...error })).toBe(retryable);
  });

  it.each([
    ['the error object', { code: 'HTTP_500', kind: 'api', message: 'Błąd serwera' }, { kind: 'api', code: 'HTTP_500', message: 'Błąd serwera' }],
    ['a shell text', 'Command clok not found', { kind: 'internal', code: null, message: 'Command clok not found' }],
    ['a script error', new TypeError('x is not a function'), { kind: 'internal', code: null, message: 'x is not a function' }],
    ['an object without a message', { foo: 1 }, { kind: 'internal', code: null, message: '{"foo":1}' }],
    ['a number', 42, { kind: 'internal', code: null, message: '42' }],
    ['undefined', undefined, { kind: 'internal', code: null, message: 'undefined' }],
  ])('normalises %s', (_name, raw, expected) => {
    expect(normaliseError(raw)).toEqual(expected);
  });

  it.each([
    [new Error('boom'), 'boom'],
    [{ code: null, kind: 'network', message: 'Brak' }, 'kind=network error_code=-'],
    [{ code: 'HTTP_500', kind: 'api', message: 'x' }, 'kind=api error_code=HTTP_500'],
    ['tekst', 'tekst'],
  ])('unhandled rejection reason of %o', (reason, text) => {
    expect(rejectionText(reason)).toBe(text);
  });
});

describe('tray status and tooltip', () => {
  const state = (status: string, checkin: Partial<CheckIn> | null, blocked?: ClockInState['clock_in_blocked']): ClockInState => ({
    status,
    checkin: checkin && { id: 7, ...checkin },
    clock_in_blocked: blocked ?? null,
  });
  it.each<[string, boolean, ClockInState | null, string, string]>([
    ['signed out', false, state('clocked_in', { start_date: '2025-03-10T08:00:00' }), 'logged_out', 'Kronvik – niezalogowany'],
    ['no status yet', true, null, 'unknown', 'Kronvik'],
    ['at work', true, state('clocked_in', { start_date: '2025-03-10T08:00:00', pause_seconds: 900 }), 'clocked_in', 'Kronvik – w pracy od 08:00 (1 h 45 min)'],
    ['at work without a start', true, state('clocked_in', {}), 'clocked_in', 'Kronvik'],
    ['on a break', true, state('on_break', { start_date: '2025-03-10T08:00:00', pause_started_at: '2025-03-10T09:30:00' }), 'on_break', 'Kronvik – przerwa od 09:30 (praca: 1 h 30 min)'],
    ['on a break with an unreadable start', true, state('on_break', { start_date: 'x', pause_started_at: 'y' }), 'on_break', 'Kronvik – przerwa od 09:00 (praca: 0 min)'],
    ['clocked out', true, state('clocked_out', null), 'clocked_out', 'Kronvik – poza pracą'],
    ['blocked, code without a message', true, state('clocked_out', null, { code: 'MULTIPLE_CLOCK_IN_DISABLED', message: 'm' }), 'clock_in_blocked', 'Kronvik – poza pracą'],
    ['a status the tray does not know', true, state('holiday', null), 'holiday', 'Kronvik'],
  ])('%s', (_name, signedIn, status, trayStatus, tooltip) => {
    const info = trayInfo(signedIn, status, at('10:00'), at('09:00'));
    expect(info).toEqual({ status: trayStatus, tooltip });
    expect(trayKey(info)).toBe(`${trayStatus}|${tooltip}`);
  });
});
