import logo from './assets/logo.svg';
import { replacePage } from './navigation';

// How long the native side gets to create the key pair before the home page looks for it.
const KEY_WAIT_MS = 2000;

export default function SignUp() {
  const start = () => {
    // The handler exists only inside keydesk's web view; elsewhere the reload simply finds no key.
    window.webkit?.messageHandlers?.vok?.postMessage('genkey');
    setTimeout(() => replacePage('/'), KEY_WAIT_MS);
  };

  return (
    <div className="SignUp">
      <div>
        <h1 className="text-3xl font-black p-4">VOK</h1>
        <div className="text-lg font-bold">Tarnel Protocol for Everyone</div>
      </div>
      <div className="bg-center bg-contain bg-no-repeat" style={{ height: '50vh', backgroundImage: `url(${logo})` }} />
      <div>
        <button
          type="button"
          className="py-4 px-8 bg-yellow-700 rounded-2xl border-4 border-yellow-900 font-bold text-xl"
          onClick={start}
        >
          START
        </button>
      </div>
    </div>
  );
}
