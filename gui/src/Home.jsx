import { useState } from 'react';
import { Redirect } from 'react-router-dom';
import { CopyToClipboard } from 'react-copy-to-clipboard';
import { PUBKEY_STORAGE_KEY } from './contract';
import { clickOnEnterOrSpace } from './keyboard';
import { replacePage } from './navigation';

const BUTTON_CLASSES =
  'border-4 border-yellow-900 w-full h-auto block bg-yellow-700 p-4 break-all rounded-2xl text-center font-black cursor-pointer';

// Only the key's text goes on the clipboard. Without a format the copy carries the hidden
// element's styled HTML as well, which a rich-text editor pastes as dark text on a dark ground.
const PLAIN_TEXT_COPY = { format: 'text/plain' };

export default function Home() {
  const [copied, setCopied] = useState(false);

  // Missing, null and empty all mean no key.
  const key = window.localStorage.getItem(PUBKEY_STORAGE_KEY);
  if (!key) {
    return <Redirect to="/signup" />;
  }

  const signOut = () => {
    window.localStorage.removeItem(PUBKEY_STORAGE_KEY);
    replacePage('/');
  };

  // The label names the key box and describes COPY; COPY's own text is a polite live region, so
  // "COPIED!" is announced.
  return (
    <main className="px-4 py-8 grid grid-cols-1 gap-8 items-stretch">
      <div className="text-center">
        <h1 className="text-2xl font-black p-4">VOK</h1>
        <div className="font-bold">Tarnel Protocol for Everyone</div>
      </div>
      <div id="pubkey-label" className="font-bold">
        PUBLIC KEY
      </div>
      <div
        className="border-4 border-yellow-900 w-full h-auto block bg-transparent p-4 break-all rounded-2xl"
        role="textbox"
        aria-readonly="true"
        aria-multiline="true"
        aria-labelledby="pubkey-label"
      >
        {key}
      </div>
      <CopyToClipboard text={key} options={PLAIN_TEXT_COPY} onCopy={() => setCopied(true)}>
        <div
          className={BUTTON_CLASSES}
          role="button"
          tabIndex={0}
          aria-describedby="pubkey-label"
          aria-live="polite"
          onKeyDown={clickOnEnterOrSpace}
        >
          {copied ? 'COPIED!' : 'COPY'}
        </div>
      </CopyToClipboard>
      <div
        className={BUTTON_CLASSES}
        role="button"
        tabIndex={0}
        aria-describedby="sign-out-description"
        onClick={signOut}
        onKeyDown={clickOnEnterOrSpace}
      >
        SIGN OUT
      </div>
      <p id="sign-out-description" hidden>
        Forgets the key shown here. Your key files stay in your home folder, and START afterwards replaces them, so the
        key you already gave to NORVAK stops working.
      </p>
    </main>
  );
}
