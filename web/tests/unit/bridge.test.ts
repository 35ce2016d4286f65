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
  const text = (envelope: unknown) => ({ resolve: JSON.stringify(envelope) });
  it.each<[string, Reply, 'value' | 'error', unknown]>([
    ['a value', text({ ok: true, value: { status: 'clocked_out', checkin: null } }), 'value', { status: 'clocked_out', checkin: null }],
    ['null', text({ ok: true, value: null }), 'value', null],
    ['an error object', text({ ok: false, error }), 'error', error],
    ['a shell text', text({ ok: false, error: 'Command x not found' }), 'error', 'Command x not found'],
    ['a rejection by the webview as it came', { reject: 'no handler' }, 'error', 'no handler'],
  ])('passes on %s', async (_name, reply, outcome, expected) => {
    const post = host(reply);
    const call = hostBridge.invoke('clock_status');
    if (outcome === 'value') await expect(call).resolves.toEqual(expected);
    else await expect(call).rejects.toEqual(expected);
    expect(post).toHaveBeenCalledWith({ cmd: 'clock_status', args: {} });
  });

  it('keeps the members of an error object in the order the program wrote them', async () => {
    const written = '{"ok":false,"error":{"code":"ACCESS_DENIED","kind":"api","message":"Brak uprawnień."}}';
    host({ resolve: written });
    const rejection: unknown = await hostBridge.invoke('clock_in').catch((e: unknown) => e);
    expect(JSON.stringify(rejection)).toBe('{"code":"ACCESS_DENIED","kind":"api","message":"Brak uprawnień."}');
  });

  it.each<[string, unknown]>([
    ['a value that is not text', { ok: true, value: null }],
    ['text that is not JSON', 'Command x not found'],
    ['JSON that is no envelope', '{"status":"clocked_out"}'],
    ['JSON null', 'null'],
  ])('rejects %s with an error of its own', async (_name, reply) => {
    host({ resolve: reply });
    await expect(hostBridge.invoke('clock_status')).rejects.toThrow('Nieczytelna odpowiedź programu Kronvik.');
  });

  it('sends arguments, log records and the version query through the same handler', async () => {
    const post = host({ resolve: '{"ok":true,"value":null}' });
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
