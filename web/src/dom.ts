// Binds the document of index.html to the controller: applies view models, forwards user input.
// Every text from the program reaches the document through textContent.

import type { Controller, View } from './controller';
import { BUTTON_IDS, ROW, type ViewModel } from './present';
import { CLOCK_ACTIONS } from './types';

function byId<T extends HTMLElement = HTMLElement>(id: string): T {
  const el = document.getElementById(id);
  if (!el) throw new Error(`brak elementu #${id}`);
  return el as T;
}

function element(key: string): HTMLElement {
  return key.endsWith(ROW) ? (byId(key.slice(0, -ROW.length)).closest('label') as HTMLElement) : byId(key);
}

/** The hint as written in the document, with its line wrapping undone. */
export function readHintText(): string {
  return (byId('auto-clock-in-hint').textContent ?? '').replace(/\s+/g, ' ').trim();
}

export class DomView implements View {
  apply(vm: ViewModel): void {
    for (const [key, view] of Object.entries(vm)) {
      const el = element(key);
      if (view.text !== undefined && el.textContent !== view.text) el.textContent = view.text;
      if (view.hidden !== undefined) el.hidden = view.hidden;
      if (view.disabled !== undefined) (el as HTMLButtonElement).disabled = view.disabled;
      if (view.checked !== undefined) (el as HTMLInputElement).checked = view.checked;
      for (const [name, on] of Object.entries(view.classes ?? {})) el.classList.toggle(name, on);
      if (view.busy !== undefined) {
        el.classList.toggle('is-busy', view.busy);
        if (view.busy) el.setAttribute('aria-busy', 'true');
        else el.removeAttribute('aria-busy');
      }
    }
  }

  /** Forwards clicks, checkbox changes and window focus to the controller. */
  bind(controller: Controller): void {
    const click = (id: string, handler: () => unknown) =>
      byId(id).addEventListener('click', () => void handler());
    for (const action of CLOCK_ACTIONS) click(BUTTON_IDS[action], () => controller.clockAction(action));
    click(BUTTON_IDS.refresh, () => controller.refresh());
    click(BUTTON_IDS.logout, () => controller.signOut());
    click('btn-retry', () => controller.retry());
    click('btn-login', () => controller.signIn());
    click('btn-reopen-login', () => controller.reopenLogin());
    click('btn-cancel-login', () => controller.cancelLogin());
    click('btn-settings', () => controller.openSettings());
    click('btn-back', () => controller.closeSettings());
    const autostart = byId<HTMLInputElement>('autostart');
    const autoClockIn = byId<HTMLInputElement>('auto-clock-in');
    for (const box of [autostart, autoClockIn]) {
      box.addEventListener('change', () => {
        const row = box === autostart ? 'autostart' : 'auto-clock-in';
        void controller.changeSetting(row, autostart.checked, autoClockIn.checked);
      });
    }
    window.addEventListener('focus', () => void controller.onFocus());
  }
}
