// The client's page. It keeps no state of its own: it draws the last "state" message and the
// event messages, and every control sends one page action (host.js). Video comes through the
// frame channel (frames.js).
import { html, render } from './lib.js';
import { listen, send } from './host.js';
import { share, str, arr, obj } from './values.js';
import * as frames from './frames.js';
import * as events from './events.js';
import { App } from './views/app.js';

const root = document.getElementById('root');
let state = null;
let statesApplied = 0;
let lastRenderMs = 0;

function draw() {
  render(html`<${App} state=${state} />`, root);
}

// A state replaces the last one whole; parts equal to what is shown keep their identity, so only
// what changed is drawn again, and nothing the user is doing is disturbed.
function applyState(message) {
  const started = performance.now();
  state = share(state, message);
  draw();
  lastRenderMs = performance.now() - started;
  statesApplied++;
}

// How many states were drawn, and how long the last one took (tests and the benchmark read it).
Object.defineProperty(window, 'quorlaneStats', {
  value: Object.freeze({ get states() { return statesApplied; }, get renderMs() { return lastRenderMs; } }),
});

listen(Object.assign({}, frames.handlers, events.handlers, { state: applyState }));

// A stream is reported while the page shows it: every watched stream on the main page, the own
// window's stream in a viewer window.
frames.startReports(
  name => {
    const m = events.mode.get();
    if (m.kind === 'viewer') return name === m.name;
    if (m.kind !== 'main' || !state) return false;
    if (m.inline) return name === m.inline;
    return arr(state.streams).some(s => obj(s).watching === true && str(obj(s).name) === name);
  },
  name => obj(obj(arr(state && state.streams).find(s => str(obj(s).name) === name)).metrics));

draw();
send('ready');
