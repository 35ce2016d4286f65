import { afterEach, describe, expect, it, vi } from 'vitest';
import { hostBridge } from '../../src/bridge';

type Reply = { resolve?: unknown; reject?: unknown };

function host(reply: Reply) {
  const postMessage = vi.fn(() =>
    'reject' in reply ? Promise.reject(reply.reject) : Promise.resolve(reply.resolve),
  );
  window.webkit = { messageHandlers: { kronvik: { postMessage } } };
  return postMessage;
}

afterEach(() => {
  delete window.webkit;
});

describe('program bridge', () => {
  const error = { code: 'HTTP_503', kind: 'api', message: 'Serwer niedostępny.' };
  it.each<[string, Reply, 'value' | 'error', unknown]>([
    ['a value', { resolve: { status: 'clocked_out', checkin: null } }, 'value', { status: 'clocked_out', checkin: null }],
    ['null', { resolve: null }, 'value', null],
    ['a rejection with the error object', { reject: error }, 'error', error],
    ['a rejection with a shell text', { reject: 'Command x not found' }, 'error', 'Command x not found'],
    ['an answer envelope', { resolve: { ok: true, value: { enabled: true, clock_in: false } } }, 'value', { enabled: true, clock_in: false }],
    ['an answer envelope of null', { resolve: { ok: true, value: null } }, 'value', null],
    ['a failure envelope', { resolve: { ok: false, error } }, 'error', error],
    ['a failure envelope with a text', { resolve: { ok: false, error: 'Command x not found' } }, 'error', 'Command x not found'],
  ])('passes on %s', async (_name, reply, outcome, expected) => {
    const post = host(reply);
    const call = hostBridge.invoke('clock_status');
    if (outcome === 'value') await expect(call).resolves.toEqual(expected);
    else await expect(call).rejects.toEqual(expected);
    expect(post).toHaveBeenCalledWith({ cmd: 'clock_status', args: {} });
  });

  it('sends arguments, log records and the version query through the same handler', async () => {
    const post = host({ resolve: null });
    await hostBridge.invoke('set_autostart', { enabled: true, clockIn: false });
    hostBridge.log('warn', 'UI: test');
    await hostBridge.appVersion();
    expect(post.mock.calls).toEqual([
      [{ cmd: 'set_autostart', args: { enabled: true, clockIn: false } }],
      [{ cmd: 'plugin:log', args: { level: 'warn', message: 'UI: test' } }],
      [{ cmd: 'plugin:app_version', args: {} }],
    ]);
  });

  it('rejects without a host, and a failed log record goes nowhere', async () => {
    await expect(hostBridge.invoke('clock_status')).rejects.toBeInstanceOf(Error);
    host({ reject: 'no' });
    expect(() => hostBridge.log('info', 'x')).not.toThrow();
    await Promise.resolve();
  });

  it('delivers events by name to every subscriber, one failing handler not stopping the next', () => {
    const seen: unknown[] = [];
    const report = vi.fn();
    window.reportError = report;
    hostBridge.listen('tray-action', () => {
      throw new Error('boom');
    });
    hostBridge.listen('tray-action', (p) => seen.push(p));
    hostBridge.listen('login-callback', () => seen.push('callback'));
    window.__kronvikEvent?.('tray-action', 'clock_in');
    window.__kronvikEvent?.('auto-clock-in-retry', { attempt: 2 });
    expect(seen).toEqual(['clock_in']);
    expect(report).toHaveBeenCalledOnce();
  });
});
