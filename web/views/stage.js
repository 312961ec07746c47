// One stream over the whole page: a viewer window of its own ("playerMode"), or inline
// fullscreen in the main window ("playerMode" with "inline").
import { html } from '../lib.js';
import { send } from '../host.js';
import { str, arr, obj } from '../values.js';
import { IconButton, dragStarter, useEscape } from './common.js';
import { ResizeEdges } from './titlebar.js';
import { FrameCanvas } from './player.js';
import { StreamVolume, metricsLine } from './streams.js';

export function Stage({ name, state, viewer }) {
  const stream = arr(state && state.streams).map(obj).find(s => str(s.name) === name);
  const label = stream ? str(stream.label) || name : name;
  useEscape(() => send('leaveFullscreen'));
  return html`<div class=${'stage' + (viewer ? ' viewer' : ' inline')}>
    <header class="stageBar" onMouseDown=${viewer ? dragStarter(() => send('drag')) : undefined}
      onDblClick=${e => { if (!e.target.closest('button, input')) send(viewer ? 'maximize' : 'leaveFullscreen'); }}>
      <span class="live">В ЭФИРЕ</span>
      <span class="stageTitle" title=${label}>${label}</span>
      <span class="metrics">${stream ? metricsLine(stream.metrics) : ''}</span>
      <span class="spacer"></span>
      ${stream && !stream.own ? html`<${StreamVolume} name=${name} />` : null}
      ${viewer ? html`
        <${IconButton} icon="fullscreen" label="Во весь экран" onClick=${() => send('fullscreen', { name })} />
        <${IconButton} icon="minimize" label="Свернуть" class="window" onClick=${() => send('minimize')} />
        <${IconButton} icon="maximize" label="Развернуть" class="window" onClick=${() => send('maximize')} />
        <${IconButton} icon="close" label="Закрыть окно" class="window close" onClick=${() => send('popout', { name })} />`
      : html`<${IconButton} icon="popout" label="В отдельном окне" onClick=${() => send('popout', { name })} />
        <${IconButton} icon="exitFullscreen" label="Выйти из полноэкранного режима" onClick=${() => send('leaveFullscreen')} />`}
    </header>
    <div class="stagePicture"><${FrameCanvas} name=${name} /></div>
    ${viewer ? html`<${ResizeEdges} />` : null}
  </div>`;
}
