// The page's controller: state, the action runner, which status answer stands, and the events.

import type { Bridge } from './bridge';
import { SIGNED_OUT, initialState } from './state';
import { clockTime, isRetryable, normaliseError, parseDate, trayInfo, trayKey } from './format';
import {
  BUTTON_IDS,
  type ViewModel,
  blockingRuns,
  isWorking,
  present,
  statusValue,
  tickView,
} from './present';
import {
  type AutoClockInRetry,
  type AutostartSettings,
  type ButtonAction,
  CLOCK_ACTIONS,
  type ClockAction,
  type ClockInState,
  type PageError,
  type PageState,
  type SessionInfo,
  type SettingsRow,
} from './types';

export interface View {
  apply(vm: ViewModel): void;
}

export interface Clock {
  /** Wall clock, milliseconds since the epoch. */
  now(): number;
  /** Monotonic milliseconds, for how long an action took. */
  mono(): number;
}

export const FOCUS_REREAD_AFTER_MS = 30000;
export const CONFIRMATION_MS = 5000;
export const BUSY_DELAY_MS = 300;
export const BUSY_MIN_MS = 800;
export const RECENT_START_MS = 600000;
export const TICK_MS = 1000;

interface Tracker {
  set(): void;
  clear(): void;
}

interface RunOptions {
  button?: ButtonAction;
  tracker?: Tracker;
  keepError?: boolean;
  retry?: () => Promise<void>;
  /** The operation signs in: its errors stand although the session changed meanwhile. */
  changesSession?: boolean;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
const onOff = (on: boolean) => (on ? 'włączony' : 'wyłączony');

export class Controller {
  private readonly state_: PageState = initialState();

  private keptRetry_: (() => Promise<void>) | null = null;
  /** Identifies the runner that holds the button slot, so only that runner empties it. */
  private runningToken_: object | null = null;
  private lastSettings_: AutostartSettings = { enabled: false, clock_in: false };
  private autoArmed_ = true;
  private autoDeferred_ = false;
  private statusCounter_ = 0;
  private appliedNumber_ = 0;
  private lastStatusTime_ = 0;
  private confirmationTimer_: ReturnType<typeof setTimeout> | null = null;
  private tickTimer_: ReturnType<typeof setInterval> | null = null;
  private lastTrayKey_ = '';
  /** Moves whenever the page's session does: what an operation begun under an earlier session
   *  fails with belongs to the employee before, not to the one signed in now. */
  private sessionNumber_ = 0;

  constructor(
    private readonly bridge_: Bridge,
    private readonly view_: View,
    private readonly clock_: Clock,
    private readonly hintText_: string,
  ) {}

  // ---- start ----

  /** Subscriptions come first so that no event sent during the start is lost. */
  subscribe(): void {
    this.bridge_.listen('auto-clock-in', () => this.onAutoClockInEvent());
    this.bridge_.listen('auto-clock-in-retry', (p) => this.onAutoClockInRetry(p as AutoClockInRetry));
    this.bridge_.listen('tray-action', (p) => void this.onTrayAction(p));
    this.bridge_.listen('login-callback', () => this.onLoginCallback());
  }

  /** Rejects when the session cannot be read: the page then keeps its first look. */
  async start(): Promise<void> {
    const session = await this.bridge_.invoke<SessionInfo>('session_info');
    this.setSession_(session);
    this.info_(`UI: start, zalogowany=${session.logged_in ? 'true' : 'false'}`);
    this.render_();
    if (!session.logged_in) return;
    await this.run_(
      { tracker: this.flag_((on) => (this.state_.startRead = on)), retry: () => this.refresh() },
      () => this.readStatus_('start'),
    );
    await this.autoClockIn();
  }

  // ---- rendering ----

  /** What the page shows now; also how tray actions see which buttons are usable. */
  viewModel(): ViewModel {
    return present(this.state_, this.clock_.now(), this.hintText_);
  }

  private render_(): void {
    this.view_.apply(this.viewModel());
    const working = isWorking(this.state_);
    if (working && this.tickTimer_ === null) {
      this.tickTimer_ = setInterval(() => this.tick_(), TICK_MS);
    } else if (!working && this.tickTimer_ !== null) {
      clearInterval(this.tickTimer_);
      this.tickTimer_ = null;
    }
    this.tick_();
  }

  private tick_(): void {
    this.view_.apply(tickView(this.state_, this.clock_.now()));
    this.updateTray_();
  }

  private updateTray_(): void {
    const info = trayInfo(
      this.state_.session.logged_in,
      this.state_.current,
      this.clock_.now(),
      this.state_.breakStartFallback,
    );
    const key = trayKey(info);
    if (key === this.lastTrayKey_) return;
    // A failed update keeps the key: the same pair would only fail again.
    this.lastTrayKey_ = key;
    this.bridge_.invoke('update_tray', { status: info.status, tooltip: info.tooltip }).catch((e) => {
      this.warn_(`UI: aktualizacja ikony w zasobniku nie powiodła się: ${normaliseError(e).message}`);
    });
  }

  // ---- log ----

  private info_(message: string): void {
    this.bridge_.log('info', message);
  }

  private warn_(message: string): void {
    this.bridge_.log('warn', message);
  }

  private setSession_(session: SessionInfo): void {
    this.state_.session = session;
    ++this.sessionNumber_;
  }

  /** Whether a failure of an operation begun under `session` is for the page as it is now: not
   *  when another session began since, nor an expiry once the page is signed out. */
  private failureConcernsPage_(session: number, error: PageError): boolean {
    const expired = error.kind === 'session_expired';
    return session === this.sessionNumber_ && !(expired && !this.state_.session.logged_in);
  }

  // ---- errors ----

  private showError_(error: PageError, retry: (() => Promise<void>) | null): void {
    this.state_.errorKind = error.kind;
    this.state_.errorText = error.message;
    this.keptRetry_ = retry && isRetryable(error) ? retry : null;
    this.state_.hasRetry = this.keptRetry_ !== null;
  }

  private clearError_(): void {
    this.state_.errorKind = null;
    this.state_.errorText = '';
    this.keptRetry_ = null;
    this.state_.hasRetry = false;
  }

  private clearConfirmation_(): void {
    this.state_.confirmation = '';
    if (this.confirmationTimer_ !== null) clearTimeout(this.confirmationTimer_);
    this.confirmationTimer_ = null;
  }

  // ---- the action runner ----

  private flag_(set: (on: boolean) => void): Tracker {
    return { set: () => set(true), clear: () => set(false) };
  }

  /** Runs one operation that may fail; never rejects. */
  private async run_(options: RunOptions, operation: () => Promise<void>): Promise<void> {
    const token = {};
    const session = this.sessionNumber_;
    if (options.button) {
      this.state_.running = options.button;
      this.runningToken_ = token;
    } else {
      options.tracker?.set();
    }
    const started = this.clock_.mono();
    if (!options.keepError) this.clearError_();
    this.render_();
    try {
      await operation();
    } catch (raw) {
      const error = normaliseError(raw);
      this.warn_(`UI: błąd kind=${error.kind} error_code=${error.code ?? '-'}`);
      const began = options.changesSession ? this.sessionNumber_ : session;
      if (this.failureConcernsPage_(began, error)) {
        if (error.kind === 'session_expired') {
          this.setSession_({ ...SIGNED_OUT });
          this.resetStatus_();
        }
        this.showError_(error, options.retry ?? null);
      }
    }
    if (options.button) {
      const took = this.clock_.mono() - started;
      if (took > BUSY_DELAY_MS && took < BUSY_MIN_MS) await sleep(BUSY_MIN_MS - took);
      // A clock action started during a refresh owns the slot now; the refresh leaves it alone.
      if (this.runningToken_ === token) {
        this.state_.running = null;
        this.runningToken_ = null;
      }
    } else {
      options.tracker?.clear();
    }
    this.render_();
    if (
      this.autoDeferred_ &&
      !blockingRuns(this.state_) &&
      !this.state_.signingIn &&
      this.state_.autoProgress === null
    ) {
      this.autoDeferred_ = false;
      this.info_('UI: odłożony automatyczny clock-in – wykonuję po zakończeniu poprzedniej akcji');
      void this.autoClockIn();
    }
  }

  // ---- status answers ----

  private apply_(number: number, answer: ClockInState): void {
    if (number < this.appliedNumber_) {
      this.info_('UI: pominięta nieaktualna odpowiedź statusu');
      return;
    }
    this.appliedNumber_ = number;
    this.state_.current = answer;
    this.lastStatusTime_ = this.clock_.now();
    // A break start the page cannot read counts as missing, so the break never dates from 1970.
    if (answer.status === 'on_break' && parseDate(answer.checkin?.pause_started_at) === null) {
      this.state_.breakStartFallback = this.lastStatusTime_;
    }
  }

  private applyActionAnswer_(answer: ClockInState): void {
    this.apply_(++this.statusCounter_, answer);
  }

  private resetStatus_(): void {
    this.state_.current = null;
    this.appliedNumber_ = ++this.statusCounter_;
  }

  private async readStatus_(reason: string): Promise<void> {
    this.info_(`UI: odświeżenie statusu (${reason})`);
    const number = ++this.statusCounter_;
    const answer = await this.bridge_.invoke<ClockInState>('clock_status');
    this.apply_(number, answer);
  }

  // ---- actions ----

  clockAction(action: ClockAction): Promise<void> {
    this.info_(`UI: ${action}`);
    return this.run_({ button: action, retry: () => this.clockAction(action) }, async () => {
      try {
        this.applyActionAnswer_(await this.bridge_.invoke<ClockInState>(action));
      } catch (raw) {
        const error = normaliseError(raw);
        if (error.code === 'CHECKIN_EXCEPTION') {
          // The server may have done the step after all: show what it now says.
          try {
            await this.readStatus_(`po błędzie ${action}`);
          } catch (readRaw) {
            const readError = normaliseError(readRaw);
            this.warn_(`UI: odświeżenie statusu po błędzie nie powiodło się kind=${readError.kind}`);
          }
        }
        throw error;
      }
    });
  }

  refresh(): Promise<void> {
    return this.run_({ button: 'refresh', retry: () => this.refresh() }, () =>
      this.readStatus_('przycisk Odśwież'),
    );
  }

  retry(): Promise<void> {
    this.info_('UI: Spróbuj ponownie');
    return (this.keptRetry_ ?? (() => this.refresh()))();
  }

  async signIn(): Promise<void> {
    this.state_.signingIn = true;
    this.state_.waitingForBrowser = true;
    await this.run_({ changesSession: true }, async () => {
      this.setSession_(await this.bridge_.invoke<SessionInfo>('login'));
      this.resetStatus_();
      this.autoArmed_ = true;
      await this.readStatus_('po zalogowaniu');
    });
    this.state_.signingIn = false;
    this.state_.waitingForBrowser = false;
    this.render_();
    await this.autoClockIn();
  }

  reopenLogin(): Promise<void> {
    this.info_('UI: ponowne otwarcie strony logowania');
    return this.bridge_.invoke('reopen_login_browser').then(
      () => undefined,
      (raw) => {
        this.showError_(normaliseError(raw), null);
        this.render_();
      },
    );
  }

  cancelLogin(): Promise<void> {
    // The running sign-in reports the cancellation itself.
    return this.bridge_.invoke('cancel_login').then(
      () => undefined,
      () => undefined,
    );
  }

  signOut(): Promise<void> {
    return this.run_({ button: 'logout', retry: () => this.signOut() }, async () => {
      await this.bridge_.invoke('logout');
      this.setSession_({ ...SIGNED_OUT });
      this.resetStatus_();
    });
  }

  // ---- automatic clock-in ----

  autoClockIn(): Promise<void> {
    if (!this.autoArmed_ || !this.state_.session.logged_in) return Promise.resolve();
    this.autoArmed_ = false;
    const tracker: Tracker = {
      set: () => void (this.state_.autoProgress = 'Automatyczny clock-in…'),
      clear: () => void (this.state_.autoProgress = null),
    };
    const session = this.sessionNumber_;
    return this.run_({ tracker, keepError: true }, async () => {
      const before = statusValue(this.state_);
      let answer: ClockInState | null;
      try {
        answer = await this.bridge_.invoke<ClockInState | null>('auto_clock_in');
      } catch (raw) {
        const error = normaliseError(raw);
        if (error.code === 'ALREADY_CLOCKED_IN') {
          await this.readStatus_('automatyczny clock-in wyprzedzony ręcznym');
          return;
        }
        if (this.failureConcernsPage_(session, error)) {
          this.notify_(
            'Nie udało się rozpocząć pracy automatycznie',
            `${error.message} Otwórz Kronvik z zasobnika.`,
          );
        }
        throw error;
      }
      if (answer === null || answer === undefined) return;
      this.applyActionAnswer_(answer);
      this.clearError_();
      const start = parseDate(answer.checkin?.start_date);
      if (
        answer.status === 'clocked_in' &&
        before !== 'clocked_in' &&
        before !== 'on_break' &&
        start !== null &&
        this.clock_.now() - start < RECENT_START_MS
      ) {
        this.notify_('Rozpoczęto pracę', `Automatyczny clock-in o ${clockTime(start)}.`);
      }
    });
  }

  private notify_(title: string, body: string): void {
    this.bridge_.invoke('notify', { title, body }).catch((raw) => {
      this.warn_(`UI: powiadomienie nie powiodło się: ${normaliseError(raw).message}`);
    });
  }

  // ---- events ----

  onAutoClockInEvent(): void {
    this.autoArmed_ = true;
    if (!this.state_.session.logged_in) {
      this.info_('UI: zdarzenie auto-clock-in – czeka na zalogowanie');
    } else if (blockingRuns(this.state_) || this.state_.autoProgress !== null) {
      this.autoDeferred_ = true;
      this.info_('UI: zdarzenie auto-clock-in – odłożone, trwa inna akcja');
    } else {
      this.info_('UI: zdarzenie auto-clock-in – wykonuję');
      void this.autoClockIn();
    }
  }

  onAutoClockInRetry(retry: AutoClockInRetry | null | undefined): void {
    if (this.state_.autoProgress === null || !retry) return;
    this.state_.autoProgress =
      retry.delay_secs === null || retry.delay_secs === undefined
        ? `Automatyczny clock-in: łączenie z serwerem Kronvik (próba ${retry.attempt} z ${retry.attempts})…`
        : `Automatyczny clock-in: brak połączenia z serwerem Kronvik. Kolejna próba za ${retry.delay_secs} s (${retry.attempt} z ${retry.attempts})…`;
    this.render_();
  }

  async onTrayAction(payload: unknown): Promise<void> {
    const id = typeof payload === 'string' ? payload : String(payload);
    const action = CLOCK_ACTIONS.find((a) => a === id);
    const button = action ? this.viewModel()[BUTTON_IDS[action]] : null;
    if (!action || !button || button.hidden || button.disabled) {
      this.info_(`UI: akcja z menu w zasobniku pominięta (${id}) – niedostępna w obecnym stanie`);
      return;
    }
    await this.clockAction(action);
    if (this.state_.errorText !== '') {
      this.bridge_
        .invoke('show_window', { reason: `błąd akcji ${id} z menu w zasobniku` })
        .catch(() => undefined);
    }
  }

  onLoginCallback(): void {
    if (!this.state_.signingIn) return;
    this.state_.waitingForBrowser = false;
    this.render_();
  }

  onFocus(): Promise<void> {
    const age = this.clock_.now() - this.lastStatusTime_;
    if (
      !this.state_.session.logged_in ||
      this.state_.running !== null ||
      this.state_.focusRead ||
      age <= FOCUS_REREAD_AFTER_MS
    ) {
      return Promise.resolve();
    }
    const seconds = Math.round(age / 1000);
    const keepError =
      this.state_.errorText !== '' &&
      this.state_.errorKind !== 'network' &&
      this.state_.errorKind !== 'timeout';
    return this.run_(
      { tracker: this.flag_((on) => (this.state_.focusRead = on)), keepError, retry: () => this.refresh() },
      () => this.readStatus_(`fokus okna, ostatni status sprzed ${seconds} s`),
    );
  }

  // ---- settings ----

  openSettings(): Promise<void> {
    this.state_.settingsShown = true;
    this.clearConfirmation_();
    return this.run_({ tracker: this.flag_((on) => (this.state_.settingsLoading = on)) }, async () => {
      const settings = await this.bridge_.invoke<AutostartSettings>('autostart_settings');
      this.lastSettings_ = settings;
      this.state_.boxes = { enabled: settings.enabled, clock_in: settings.clock_in };
    });
  }

  closeSettings(): void {
    this.state_.settingsShown = false;
    this.clearConfirmation_();
    this.clearError_();
    this.render_();
  }

  /** A checkbox changed; the two values are what the boxes show now. */
  changeSetting(row: SettingsRow, enabledBox: boolean, clockInBox: boolean): Promise<void> {
    const previous = this.lastSettings_;
    const enabled = enabledBox;
    const clockIn = enabled && clockInBox;
    this.state_.boxes = { enabled: enabledBox, clock_in: clockInBox };
    this.info_(`UI: autostart ${onOff(enabled)}, clock-in ${onOff(clockIn)}`);
    this.clearConfirmation_();
    const tracker: Tracker = {
      set: () => void (this.state_.savingRow = row),
      clear: () => void (this.state_.savingRow = null),
    };
    return this.run_({ tracker }, async () => {
      let saved: AutostartSettings;
      try {
        saved = await this.bridge_.invoke<AutostartSettings>('set_autostart', { enabled, clockIn });
      } catch (raw) {
        this.state_.boxes = { enabled: previous.enabled, clock_in: previous.clock_in };
        throw raw;
      }
      this.lastSettings_ = saved;
      this.state_.boxes = { enabled: saved.enabled, clock_in: saved.clock_in };
      this.state_.confirmation = 'Zapisano ustawienia';
      this.confirmationTimer_ = setTimeout(() => {
        this.confirmationTimer_ = null;
        this.state_.confirmation = '';
        this.render_();
      }, CONFIRMATION_MS);
    });
  }
}
