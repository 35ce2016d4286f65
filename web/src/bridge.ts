// The page's only way to the program: the webview's script message handler "kronvik" answers
// every {cmd, args} message with a promise of the answer's JSON text; events come back through
// window.__kronvikEvent.

export type LogLevel = 'info' | 'warn' | 'error' | 'debug' | 'trace';
export type EventHandler = (payload: unknown) => void;

/** What the controller needs from the program; tests give their own. */
export interface Bridge {
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  log(level: LogLevel, message: string): void;
  appVersion(): Promise<string>;
  listen(event: string, handler: EventHandler): void;
}

interface MessageHandler {
  postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { kronvik?: MessageHandler } };
    __kronvikEvent?: (name: string, payload: unknown) => void;
  }
}

const handlers = new Map<string, EventHandler[]>();

function deliver(name: string, payload: unknown): void {
  for (const handler of handlers.get(name) ?? []) {
    try {
      handler(payload);
    } catch (err) {
      // The program's call into the page must not swallow the page's own faults.
      window.reportError?.(err);
    }
  }
}

type Envelope = { ok?: unknown; value?: unknown; error?: unknown };

function parse(text: string): Envelope | null {
  try {
    return JSON.parse(text) as Envelope | null;
  } catch {
    return null;
  }
}

/**
 * The program answers every call with the JSON text of an envelope, {ok: true, value} or
 * {ok: false, error}: parsed here, the error object keeps its members in the order written.
 */
function unwrap(reply: unknown): unknown {
  const envelope = typeof reply === 'string' ? parse(reply) : null;
  if (envelope?.ok === true) return envelope.value;
  if (envelope?.ok === false) throw envelope.error;
  throw new Error('Nieczytelna odpowiedź programu Kronvik.');
}

function post<T>(cmd: string, args: Record<string, unknown>): Promise<T> {
  const host = window.webkit?.messageHandlers?.kronvik;
  if (!host) return Promise.reject(new Error('Brak połączenia z programem Kronvik.'));
  try {
    return host.postMessage({ cmd, args }).then(unwrap) as Promise<T>;
  } catch (err) {
    return Promise.reject(err);
  }
}

export const hostBridge: Bridge = {
  invoke: (cmd, args = {}) => post(cmd, args),
  log(level, message) {
    // A record that cannot be written is dropped: logging must never break the page.
    post('plugin:log', { level, message }).catch(() => undefined);
  },
  appVersion: () => post<string>('plugin:app_version', {}),
  listen(event, handler) {
    const list = handlers.get(event) ?? [];
    list.push(handler);
    handlers.set(event, list);
  },
};

window.__kronvikEvent = deliver;
