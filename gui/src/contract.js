// What the page and keydesk agree on. The program's side of the same contract is
// protocol/src/bin/keydesk/script_message.h; a change here needs the same change there.

// The native message handler the page posts to: window.webkit.messageHandlers.vok.
export const MESSAGE_HANDLER = 'vok';

// The one message the program understands: create the user's key pair.
export const GENKEY_MESSAGE = 'genkey';

// The local storage key under which the program puts the public key body.
export const PUBKEY_STORAGE_KEY = 'pubkey';

// How long the program gets to create the key pair before the home page looks for it. The
// program does not wait on the page; a slower key lands after the page has looked.
export const KEY_WAIT_MS = 2000;

// Posts `message` to the native handler. The handler exists only inside keydesk's web view;
// elsewhere nothing is posted.
export function postToNative(message) {
  window.webkit?.messageHandlers?.[MESSAGE_HANDLER]?.postMessage(message);
}

// The global under which keydesk puts the desktop's double-click time in milliseconds before the
// page's scripts run. A browser without it gets DEFAULT_DOUBLE_CLICK_MS.
export const DOUBLE_CLICK_TIME_GLOBAL = 'vokDoubleClickTime';

// GTK's and most desktops' default lies between 400 and 500 ms; the longer one is the safer guess.
export const DEFAULT_DOUBLE_CLICK_MS = 500;

// The double-click time the page goes by.
export function doubleClickTime() {
  const value = window[DOUBLE_CLICK_TIME_GLOBAL];
  return Number.isFinite(value) && value > 0 ? value : DEFAULT_DOUBLE_CLICK_MS;
}
