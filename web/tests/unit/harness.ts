// A page on the real markup with a scripted program behind the bridge: every command call waits
// until the test answers it, so overlapping calls can be finished in any order.

import { readFileSync } from 'node:fs';
import { URL as NodeURL, fileURLToPath } from 'node:url';
import { vi } from 'vitest';
import type { Bridge, EventHandler, LogLevel } from '../../src/bridge';
import { Controller } from '../../src/controller';
import { DomView, readHintText } from '../../src/dom';

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
  done: boolean;
  resolve(value: unknown): void;
  reject(reason: unknown): void;
}

/** Commands that answer null at once unless a test scripts them. */
const FIRE_AND_FORGET = new Set(['update_tray', 'notify', 'show_window', 'cancel_login']);

export class ScriptedBridge implements Bridge {
  readonly calls: Call[] = [];
  readonly logs: { level: LogLevel; message: string }[] = [];
  private readonly handlers = new Map<string, EventHandler[]>();
  /** Fixed answers: a function gives the value or throws the rejection. */
  readonly fixed = new Map<string, (args: Record<string, unknown>) => unknown>();

  invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      const call: Call = {
        cmd,
        args,
        done: false,
        resolve: (v) => ((call.done = true), resolve(v as T)),
        reject: (r) => ((call.done = true), reject(r)),
      };
      this.calls.push(call);
      const fixed = this.fixed.get(cmd);
      if (fixed) {
        try {
          call.resolve(fixed(args));
        } catch (err) {
          call.reject(err);
        }
      } else if (FIRE_AND_FORGET.has(cmd)) {
        call.resolve(null);
      }
    });
  }

  log(level: LogLevel, message: string): void {
    this.logs.push({ level, message });
  }

  appVersion(): Promise<string> {
    return Promise.resolve('1.0.0');
  }

  listen(event: string, handler: EventHandler): void {
    this.handlers.set(event, [...(this.handlers.get(event) ?? []), handler]);
  }

  emit(event: string, payload: unknown = null): void {
    for (const handler of this.handlers.get(event) ?? []) handler(payload);
  }

  /** The oldest unanswered call of a command. */
  pending(cmd: string): Call {
    const call = this.calls.find((c) => c.cmd === cmd && !c.done);
    if (!call) throw new Error(`no pending ${cmd}; calls: ${this.names().join(', ')}`);
    return call;
  }

  has(cmd: string): boolean {
    return this.calls.some((c) => c.cmd === cmd && !c.done);
  }

  async answer(cmd: string, value: unknown): Promise<void> {
    this.pending(cmd).resolve(value);
    await settle();
  }

  async fail(cmd: string, reason: unknown): Promise<void> {
    this.pending(cmd).reject(reason);
    await settle();
  }

  names(): string[] {
    return this.calls.map((c) => c.cmd);
  }

  argsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  messages(level?: LogLevel): string[] {
    return this.logs.filter((l) => !level || l.level === level).map((l) => l.message);
  }
}

/** Lets every promise that can move on do so, without letting fake time pass. */
export async function settle(): Promise<void> {
  await vi.advanceTimersByTimeAsync(0);
}

const markup = readFileSync(fileURLToPath(new NodeURL('../../index.html', import.meta.url)), 'utf8');
const body = /<body>([\s\S]*)<\/body>/.exec(markup)![1];

export interface Page {
  bridge: ScriptedBridge;
  controller: Controller;
  el<T extends HTMLElement = HTMLButtonElement>(id: string): T;
  text(id: string): string;
  visible(id: string): boolean;
  click(id: string): Promise<void>;
  busy(id: string): boolean;
  /** How the start sequence ended: null, or the reason it rejected. */
  startOutcome(): unknown;
}

/** A fresh page; the start sequence runs but nothing is answered yet. */
export async function openPage(): Promise<Page> {
  document.body.innerHTML = body;
  const bridge = new ScriptedBridge();
  const view = new DomView();
  const controller = new Controller(
    bridge,
    view,
    { now: () => Date.now(), mono: () => Date.now() },
    readHintText(),
  );
  view.bind(controller);
  controller.subscribe();
  let outcome: unknown = 'running';
  controller.start().then(
    () => (outcome = null),
    (reason) => (outcome = reason),
  );
  await settle();
  const el = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;
  return {
    bridge,
    controller,
    el,
    text: (id) => el(id).textContent ?? '',
    visible: (id) => {
      for (let n: HTMLElement | null = el(id); n; n = n.parentElement) if (n.hidden) return false;
      return true;
    },
    click: async (id) => {
      el(id).click();
      await settle();
    },
    startOutcome: () => outcome,
    busy: (id) => el(id).classList.contains('is-busy') && el(id).getAttribute('aria-busy') === 'true',
  };
}

export const CLOCKED_OUT = { status: 'clocked_out', checkin: null, auto_clockin_enabled: null, clock_in_blocked: null };

export function atWork(start = '2025-03-10T08:00:00') {
  return { status: 'clocked_in', checkin: { id: 5, start_date: start, end_date: null, seconds: null, pause_seconds: 0, pause_started_at: null }, auto_clockin_enabled: true, clock_in_blocked: null };
}

/** Signed in as Anna, the first status answered, the automatic clock-in answered with null. */
export async function signedInPage(status: unknown = CLOCKED_OUT): Promise<Page> {
  const page = await openPage();
  await page.bridge.answer('session_info', { logged_in: true, firstname: 'Anna', lastname: 'Nowak' });
  await page.bridge.answer('clock_status', status);
  await page.bridge.answer('auto_clock_in', null);
  return page;
}
