import logo from './assets/logo.svg';
import { GENKEY_MESSAGE, KEY_WAIT_MS, postToNative } from './contract';
import { replacePage } from './navigation';

export default function SignUp() {
  // Outside keydesk's web view nothing is posted, and the reload simply finds no key.
  const start = () => {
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
