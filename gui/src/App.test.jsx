import { StrictMode } from 'react';
import ReactDOM from 'react-dom';
import { BrowserRouter } from 'react-router-dom';
import { fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import App from './App';
import { replacePage } from './navigation';

// jsdom performs no page loads, so the tests watch the requests for them instead.
vi.mock('./navigation', () => ({ replacePage: vi.fn() }));

const KEY =
  'MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC7vbqajDw4o6gJy8UtmIbkcpnkO3Kwc4qsEnSZp/TR+fQi62F79RHWmwKO' +
  'tFmwteURgLbj7D/WGuNLGOfa/2vse3G2eHnHl5CB8ruRX9fBl/KgwCVr2JaEuUm66bBQeP5XeBotdR4cvX38uPYivCDdPQ0' +
  'ndV2fVoMLdxwz8Er6N1NCIsDxMOg5DaXAjq2yBtPgpdKXcvIZPqS+GbpVwIDAQAB';

function renderApp(path) {
  window.history.replaceState(null, '', path);
  const view = render(
    <StrictMode>
      <BrowserRouter>
        <App />
      </BrowserRouter>
    </StrictMode>,
  );
  return { ...view, app: view.container.querySelector('.App') };
}

function isHome() {
  return screen.queryByText('PUBLIC KEY') !== null;
}

function isSignUp() {
  return screen.queryByRole('button', { name: 'START' }) !== null;
}

// copy-to-clipboard selects a hidden element holding the text and runs the copy command; this
// records what was selected each time, and answers as a browser that copies (or refuses) would.
function watchCopyCommand(succeeds = true) {
  const copied = [];
  document.execCommand = vi.fn((command) => {
    if (command !== 'copy') return false;
    copied.push(window.getSelection().toString());
    return succeeds;
  });
  return copied;
}

beforeEach(() => {
  replacePage.mockClear();
});

describe('routes', () => {
  it.each(['/signup', '/SignUp', '/SIGNUP/'])('%s shows the sign-up page', (path) => {
    renderApp(path);
    expect(isSignUp()).toBe(true);
    expect(screen.getByText('VOK')).toBeTruthy();
    expect(screen.getByText('Tarnel Protocol for Everyone')).toBeTruthy();
  });

  it('/ with a key shows the home page', () => {
    window.localStorage.setItem('pubkey', KEY);
    renderApp('/');
    expect(isHome()).toBe(true);
    expect(window.location.pathname).toBe('/');
  });

  it.each(['/home', '/signup/extra', '/index.html', '/favicon.ico'])(
    '%s renders nothing inside the dark container',
    (path) => {
      window.localStorage.setItem('pubkey', KEY);
      const { app } = renderApp(path);
      expect(app).not.toBeNull();
      expect(app.childNodes).toHaveLength(0);
      expect(window.location.pathname).toBe(path);
    },
  );
});

describe('entry module', () => {
  it('renders the app into #root with the browser history', async () => {
    const root = document.createElement('div');
    root.id = 'root';
    document.body.appendChild(root);
    window.history.replaceState(null, '', '/');
    try {
      await import('./index.jsx');
      expect(root.querySelector('.App')).not.toBeNull();
      expect(window.location.pathname).toBe('/signup');
      expect(root.textContent).toContain('START');
    } finally {
      ReactDOM.unmountComponentAtNode(root);
      root.remove();
    }
  });
});

describe('redirect to sign-up', () => {
  it.each([
    ['no key', null],
    ['an empty key', ''],
  ])('"/" with %s replaces the location with /signup on the client', (_label, stored) => {
    if (stored !== null) window.localStorage.setItem('pubkey', stored);
    const historyLength = window.history.length;
    renderApp('/');
    expect(isSignUp()).toBe(true);
    expect(isHome()).toBe(false);
    expect(window.location.pathname).toBe('/signup');
    expect(window.history.length).toBe(historyLength);
    expect(replacePage).not.toHaveBeenCalled();
  });
});

describe('home page', () => {
  beforeEach(() => window.localStorage.setItem('pubkey', KEY));

  it('shows the heading, the label and the whole key in a box that breaks anywhere', () => {
    renderApp('/');
    expect(screen.getByRole('heading', { level: 1, name: 'VOK' }).className).toBe('text-2xl font-black p-4');
    expect(screen.getByText('Tarnel Protocol for Everyone')).toBeTruthy();
    const box = screen.getByText(KEY);
    expect(box.textContent).toBe(KEY);
    expect(box.className.split(' ')).toEqual(expect.arrayContaining(['break-all', 'w-full', 'border-4']));
    expect(screen.getByRole('button', { name: 'COPY' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'SIGN OUT' })).toBeTruthy();
  });

  it('ties the key box and COPY to the label, describes SIGN OUT, and announces COPIED!', () => {
    renderApp('/');
    expect(screen.getByRole('main')).toBeTruthy();
    expect(screen.getByRole('textbox', { name: 'PUBLIC KEY' }).textContent).toBe(KEY);
    const copy = screen.getByRole('button', { name: 'COPY', description: 'PUBLIC KEY' });
    expect(copy.getAttribute('aria-live')).toBe('polite');
    const signOut = screen.getByRole('button', { name: 'SIGN OUT', description: /^Forgets the key shown here\./ });
    expect(document.getElementById(signOut.getAttribute('aria-describedby')).hidden).toBe(true);
  });

  it('COPY copies the exact key each time and then reads COPIED!', () => {
    const copied = watchCopyCommand();
    renderApp('/');
    fireEvent.click(screen.getByRole('button', { name: 'COPY' }));
    expect(screen.getByRole('button', { name: 'COPIED!' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'COPIED!' }));
    expect(copied).toEqual([KEY, KEY]);
    expect(screen.getByRole('button', { name: 'COPIED!' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'COPY' })).toBeNull();
  });

  it('COPY refused by the browser offers the key in a prompt and still reads COPIED!', () => {
    watchCopyCommand(false);
    const prompt = vi.spyOn(window, 'prompt').mockReturnValue(null);
    renderApp('/');
    fireEvent.click(screen.getByRole('button', { name: 'COPY' }));
    expect(prompt).toHaveBeenCalledWith('Copy to clipboard: Ctrl+C, Enter', KEY);
    expect(screen.getByRole('button', { name: 'COPIED!' })).toBeTruthy();
  });

  it('SIGN OUT removes the key and loads "/" afresh', () => {
    window.localStorage.setItem('other', 'kept');
    renderApp('/');
    fireEvent.click(screen.getByRole('button', { name: 'SIGN OUT' }));
    expect(window.localStorage.getItem('pubkey')).toBeNull();
    expect(window.localStorage.getItem('other')).toBe('kept');
    expect(replacePage).toHaveBeenCalledTimes(1);
    expect(replacePage).toHaveBeenCalledWith('/');
  });

  it('COPY and SIGN OUT are focusable buttons', () => {
    renderApp('/');
    for (const name of ['COPY', 'SIGN OUT']) {
      const button = screen.getByRole('button', { name });
      expect(button.tabIndex).toBe(0);
      button.focus();
      expect(document.activeElement).toBe(button);
    }
  });

  it.each(['Enter', ' '])('COPY answers the %j key', (key) => {
    const copied = watchCopyCommand();
    renderApp('/');
    fireEvent.keyDown(screen.getByRole('button', { name: 'COPY' }), { key });
    expect(copied).toEqual([KEY]);
    expect(screen.getByRole('button', { name: 'COPIED!' })).toBeTruthy();
  });

  it.each(['Enter', ' '])('SIGN OUT answers the %j key', (key) => {
    renderApp('/');
    fireEvent.keyDown(screen.getByRole('button', { name: 'SIGN OUT' }), { key });
    expect(window.localStorage.getItem('pubkey')).toBeNull();
    expect(replacePage).toHaveBeenCalledWith('/');
  });

  it('other keys do nothing', () => {
    const copied = watchCopyCommand();
    renderApp('/');
    for (const key of ['a', 'Tab', 'Escape']) {
      fireEvent.keyDown(screen.getByRole('button', { name: 'COPY' }), { key });
      fireEvent.keyDown(screen.getByRole('button', { name: 'SIGN OUT' }), { key });
    }
    expect(copied).toEqual([]);
    expect(window.localStorage.getItem('pubkey')).toBe(KEY);
    expect(replacePage).not.toHaveBeenCalled();
  });
});

describe('sign-up page', () => {
  function stubHandler() {
    const postMessage = vi.fn();
    window.webkit = { messageHandlers: { vok: { postMessage } } };
    return postMessage;
  }

  afterEach(() => {
    delete window.webkit;
  });

  it('is the main landmark, and START says what it does without showing it', () => {
    renderApp('/signup');
    expect(screen.getByRole('main').className).toContain('SignUp');
    const start = screen.getByRole('button', {
      name: 'START',
      description: 'Creates your key pair in your home folder.',
    });
    expect(document.getElementById(start.getAttribute('aria-describedby')).hidden).toBe(true);
  });

  it('shows the logo as a contained background half the view high', () => {
    renderApp('/signup');
    const block = document.querySelector('.bg-contain');
    expect(block.className).toBe('bg-center bg-contain bg-no-repeat');
    expect(block.style.height).toBe('50vh');
    expect(block.style.backgroundImage).toMatch(/logo.*\.svg/);
  });

  it('START posts "genkey" and loads "/" 2000 ms later; twice gives two of each', () => {
    vi.useFakeTimers();
    const postMessage = stubHandler();
    renderApp('/signup');
    const start = screen.getByRole('button', { name: 'START' });

    fireEvent.click(start);
    expect(postMessage.mock.calls).toEqual([['genkey']]);
    vi.advanceTimersByTime(1000);
    fireEvent.click(start);
    expect(postMessage.mock.calls).toEqual([['genkey'], ['genkey']]);
    expect(replacePage).not.toHaveBeenCalled();

    vi.advanceTimersByTime(999);
    expect(replacePage).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(replacePage.mock.calls).toEqual([['/']]);
    vi.advanceTimersByTime(1000);
    expect(replacePage.mock.calls).toEqual([['/'], ['/']]);
    expect(screen.getByRole('button', { name: 'START' })).toBe(start);
  });

  // SIGN OUT reloads into this page with START where SIGN OUT was, so the tail of a double-click
  // on SIGN OUT lands on START; it must not make a new key pair.
  describe('START and the tail of a double-click', () => {
    afterEach(() => {
      delete window.vokDoubleClickTime;
    });

    it.each([
      ['the second click of a double-click', { detail: 2 }, 5000, undefined, false],
      ['the third click of a triple click', { detail: 3 }, 5000, undefined, false],
      ['a single click 100 ms after the page appeared', { detail: 1 }, 100, undefined, false],
      ['a single click just inside the default 500 ms', { detail: 1 }, 499, undefined, false],
      ['a single click at 500 ms', { detail: 1 }, 500, undefined, true],
      ['keyboard activation at once', { detail: 0 }, 0, undefined, true],
      ["a single click inside the desktop's longer time", { detail: 1 }, 900, 1000, false],
      ["a single click after the desktop's shorter time", { detail: 1 }, 250, 200, true],
      ['a single click 100 ms in, with an unusable time given', { detail: 1 }, 100, 'soon', false],
    ])('%s', (_label, click, afterMs, doubleClickTime, posts) => {
      vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] });
      if (doubleClickTime !== undefined) window.vokDoubleClickTime = doubleClickTime;
      const postMessage = stubHandler();
      renderApp('/signup');
      vi.advanceTimersByTime(afterMs);
      fireEvent.click(screen.getByRole('button', { name: 'START' }), click);
      expect(postMessage.mock.calls).toEqual(posts ? [['genkey']] : []);
      vi.advanceTimersByTime(2000);
      expect(replacePage.mock.calls).toEqual(posts ? [['/']] : []);
    });

    it('a double-click long after the page appeared makes one key pair, from its first click', () => {
      vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] });
      const postMessage = stubHandler();
      renderApp('/signup');
      vi.advanceTimersByTime(3000);
      const start = screen.getByRole('button', { name: 'START' });
      fireEvent.click(start, { detail: 1 });
      fireEvent.click(start, { detail: 2 });
      expect(postMessage.mock.calls).toEqual([['genkey']]);
    });
  });

  it('START outside the native view still reloads "/"', () => {
    vi.useFakeTimers();
    renderApp('/signup');
    expect(() => fireEvent.click(screen.getByRole('button', { name: 'START' }))).not.toThrow();
    vi.advanceTimersByTime(2000);
    expect(replacePage).toHaveBeenCalledWith('/');
  });
});
