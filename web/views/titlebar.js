// The title bar of the frameless main window: drag, window buttons, the update banner and the
// edges that resize the window.
import { html, useRef, useState } from '../lib.js';
import { send } from '../host.js';
import { str, obj, bool } from '../values.js';
import { IconButton, dragStarter, useDismiss } from './common.js';

export function UpdateBanner({ update }) {
  const u = obj(update);
  if (!bool(u.available)) return null;
  return html`<div class="updateBanner" data-nodrag>
    <span>Доступна версия ${str(u.version)}</span>
    ${bool(u.canInstall)
      ? html`<button type="button" class="small primary" onClick=${() => send('installUpdate')}>Установить</button>`
      : null}
  </div>`;
}

export function TitleBar({ state }) {
  const [menu, setMenu] = useState(false);
  const holder = useRef(null);
  useDismiss(menu, () => holder.current, () => setMenu(false));
  const maximized = bool(state.maximized);
  const room = str(state.roomName);
  return html`<header class="titlebar" onMouseDown=${dragStarter(() => send('drag'))}
      onDblClick=${e => { if (!e.target.closest('button')) send('maximize'); }}>
    <span class="appName">Quorlane</span>
    ${room ? html`<span class="titleRoom">${room}</span>` : null}
    <span class="spacer"></span>
    <${UpdateBanner} update=${state.update} />
    <div class="windowButtons">
      <div class="menuHolder" ref=${holder}>
        <${IconButton} icon="menu" label="Меню" class="window" aria-expanded=${menu} onClick=${() => setMenu(!menu)} />
        ${menu ? html`<div class="menu">
          <button type="button" onClick=${() => { setMenu(false); send('tray'); }}>Свернуть в трей</button>
          <button type="button" class="danger" onClick=${() => { setMenu(false); send('exit'); }}>Выйти из Quorlane</button>
        </div>` : null}
      </div>
      <${IconButton} icon="minimize" label="Свернуть" class="window" onClick=${() => send('minimize')} />
      <${IconButton} icon=${maximized ? 'restore' : 'maximize'} label=${maximized ? 'Восстановить' : 'Развернуть'}
        class="window" onClick=${() => send('maximize')} />
      <${IconButton} icon="close" label="Закрыть" class="window close" onClick=${() => send('close')} />
    </div>
  </header>`;
}

// Edges and corners of a frameless window: top 1, left 2, right 4, bottom 8.
const edges = [[1, 'n'], [8, 's'], [2, 'w'], [4, 'e'], [3, 'nw'], [5, 'ne'], [10, 'sw'], [12, 'se']];
export function ResizeEdges() {
  return html`<div class="edges">${edges.map(([edge, where]) => html`<div key=${where} class=${'edge ' + where}
    onMouseDown=${e => { if (e.button === 0) { e.preventDefault(); send('resize', { edge }); } }}></div>`)}</div>`;
}
