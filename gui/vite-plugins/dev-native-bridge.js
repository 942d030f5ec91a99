import { GENKEY_MESSAGE, MESSAGE_HANDLER, PUBKEY_STORAGE_KEY } from '../src/contract.js';

// A public key body of the form keydesk hands the page: an RSA-1024 SubjectPublicKeyInfo in
// base64, made once for the dev server (its private half was not kept).
export const DEV_PUBLIC_KEY_BODY =
  'MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDyI2GudTcNVQAtZKSKSsa4GYkiVcnzg0AOmUP03oZOcjQr0XSUXKfh' +
  'OjQPeFCsablaJYTMWQtrhx+4fGYPvmd9M65whBIT/Kc6t4CsNmxdutdBFJCmjaRLTAfom36rNlXCbVNgZVbzwVNChu79' +
  '8MhiSeEB/7uNoTeonoSvQeXyPQIDAQAB';

// The dev server's page runs in a plain browser, without keydesk's message handler. This stands
// in for it: "genkey" stores the fixed body under the storage key, as the program's page script
// does, and the page's own timer then reloads. Never part of a production build.
export default function devNativeBridge() {
  const handler = `(message) => {
    if (message === ${JSON.stringify(GENKEY_MESSAGE)})
      window.localStorage.setItem(${JSON.stringify(PUBKEY_STORAGE_KEY)}, ${JSON.stringify(DEV_PUBLIC_KEY_BODY)});
  }`;
  return {
    name: 'vok-dev-native-bridge',
    apply: 'serve',
    transformIndexHtml() {
      return [
        {
          tag: 'script',
          injectTo: 'head-prepend',
          children: `window.webkit = { messageHandlers: { ${JSON.stringify(MESSAGE_HANDLER)}: { postMessage: ${handler} } } };`,
        },
      ];
    },
  };
}
