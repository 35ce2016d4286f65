// Entry of the page script: wires the program bridge, the document and the controller.

import './style.css';
import { hostBridge } from './bridge';
import { Controller } from './controller';
import { DomView, readHintText } from './dom';
import { normaliseError, rejectionText } from './format';

const view = new DomView();
const controller = new Controller(
  hostBridge,
  view,
  { now: () => Date.now(), mono: () => performance.now() },
  readHintText(),
);

controller.subscribe();

window.addEventListener('error', (event) => {
  hostBridge.log(
    'error',
    `JS: nieobsłużony błąd: ${event.message} @ ${event.filename}:${event.lineno}`,
  );
});
window.addEventListener('unhandledrejection', (event) => {
  hostBridge.log('error', `JS: nieobsłużone odrzucenie: ${rejectionText(event.reason)}`);
});

hostBridge.appVersion().then(
  (version) => view.apply({ 'app-version': { text: `Wersja ${String(version)}` } }),
  (raw) =>
    hostBridge.log(
      'warn',
      `UI: nie udało się odczytać wersji aplikacji: ${normaliseError(raw).message}`,
    ),
);

view.bind(controller);
// A failed session read is left unhandled on purpose: it is logged and the page keeps its first look.
void controller.start();
