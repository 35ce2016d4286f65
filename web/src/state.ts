// The page state at load. Its keys also tell the build which member names it may shorten.

import type { PageState, SessionInfo } from './types';

export const SIGNED_OUT: SessionInfo = { logged_in: false, firstname: null };

export function initialState(): PageState {
  return {
    session: { ...SIGNED_OUT },
    current: null,
    running: null,
    startRead: false,
    focusRead: false,
    autoProgress: null,
    errorKind: null,
    errorText: '',
    hasRetry: false,
    confirmation: '',
    settingsLoading: false,
    savingRow: null,
    signingIn: false,
    waitingForBrowser: false,
    settingsShown: false,
    boxes: { enabled: false, clock_in: false },
    breakStartFallback: 0,
  };
}
