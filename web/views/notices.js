// Short notes for the user in a band of fixed height at the foot of the page; a wake ping stands
// out. The band is always there and never changes its height as passing notices come and go, so
// nothing above it moves under the pointer: the newest comes first and the others scroll beside
// it. A notice that stays (a problem the user must act on) is shown whole above them until the
// user closes it.
import { html } from '../lib.js';
import { useStore } from '../store.js';
import { notices, dismiss } from '../events.js';
import { IconButton } from './common.js';

function Notice({ n }) {
  return html`<div class=${'notice ' + n.kind + (n.stays ? ' stays' : '')} title=${n.stays ? undefined : n.text}>
    <span>${n.text}</span>
    <${IconButton} icon="close" label="Закрыть" class="small" onClick=${() => dismiss(n.id)} />
  </div>`;
}

export function Notices() {
  const list = useStore(notices);
  const staying = list.filter(n => n.stays);
  const passing = list.filter(n => !n.stays).reverse();
  return html`
    ${staying.length ? html`<div class="noticesStaying" role="alert">${staying.map(n => html`<${Notice} key=${n.id} n=${n} />`)}</div>` : null}
    <div class="notices" role="status" aria-live="polite">${passing.map(n => html`<${Notice} key=${n.id} n=${n} />`)}</div>`;
}
