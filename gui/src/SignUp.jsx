import { useRef } from 'react';
import logo from './assets/logo.svg';
import { GENKEY_MESSAGE, KEY_WAIT_MS, doubleClickTime, postToNative } from './contract';
import { replacePage } from './navigation';

// A press that makes a new key pair must be one the user meant for START. SIGN OUT on the home
// page reloads into this page, and in a small window START comes up where SIGN OUT was: the
// second click of a double-click on SIGN OUT would otherwise replace the key pair the maker
// holds. So START ignores a click that is part of a multiple click (`detail` above 1) and a
// single click within the double-click time after the page appeared. Keyboard activation
// (`detail` 0) always counts.
function isMeantForStart(event, shownAt) {
  if (event.detail > 1) return false;
  if (event.detail === 1 && performance.now() - shownAt < doubleClickTime()) return false;
  return true;
}

export default function SignUp() {
  const shownAt = useRef(performance.now());

  // Outside keydesk's web view nothing is posted, and the reload simply finds no key.
  const start = (event) => {
    if (!isMeantForStart(event, shownAt.current)) return;
    postToNative(GENKEY_MESSAGE);
    setTimeout(() => replacePage('/'), KEY_WAIT_MS);
  };

  return (
    <main className="SignUp">
      <div>
        <h1 className="text-3xl font-black p-4">VOK</h1>
        <div className="text-lg font-bold">Tarnel Protocol for Everyone</div>
      </div>
      <div className="bg-center bg-contain bg-no-repeat" style={{ height: '50vh', backgroundImage: `url(${logo})` }} />
      <div>
        <button
          type="button"
          className="py-4 px-8 bg-yellow-700 rounded-2xl border-4 border-yellow-900 font-bold text-xl"
          aria-describedby="start-description"
          onClick={start}
        >
          START
        </button>
        <p id="start-description" hidden>
          Creates your key pair in your home folder.
        </p>
      </div>
    </main>
  );
}
