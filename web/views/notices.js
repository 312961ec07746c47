// Short notes for the user in the corner; a wake ping stands out.
import { html } from '../lib.js';
import { useStore } from '../store.js';
import { notices, dismiss } from '../events.js';
import { IconButton } from './common.js';

export function Notices() {
  const list = useStore(notices);
  return html`<div class="notices" role="status" aria-live="polite">
    ${list.map(n => html`<div key=${n.id} class=${'notice ' + n.kind + (n.stays ? ' stays' : '')}>
      <span style=${n.stays ? 'max-height:none;white-space:pre-line;overflow-wrap:anywhere' : ''}>${n.text}</span>
      <${IconButton} icon="close" label="Закрыть" class="small" onClick=${() => dismiss(n.id)} />
    </div>`)}
  </div>`;
}
