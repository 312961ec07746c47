// Who shows a screen now: a tile per stream, its picture (a thumbnail while not watched), its
// controls and numbers.
import { html, useState, memo } from '../lib.js';
import { send } from '../host.js';
import { str, arr, obj, bool, num, clamp } from '../values.js';
import { IconButton, Slider, Icon } from './common.js';
import { FrameCanvas } from './player.js';

// Stream volume is not part of the page state; the page remembers what the user set.
export const streamVolumes = new Map();

export function StreamVolume({ name }) {
  const [value, setValue] = useState(streamVolumes.get(name) ?? 100);
  return html`<${Slider} class="streamVolume" label="Громкость трансляции" min=${0} max=${200} value=${value} unit="%"
    onChange=${v => { streamVolumes.set(name, v); setValue(v); send('volume', { name, value: v }); }} />`;
}

// A stream's numbers, each in a span of its own kind; "bitrate" is the received rate in Mbit/s.
export function metricsLine(metrics) {
  const m = obj(metrics);
  const parts = [];
  if (num(m.width) && num(m.height)) parts.push(['size', `${num(m.width)}×${num(m.height)}`]);
  if ('fps' in m) parts.push(['fps', `${Math.round(num(m.fps))} кадр/с`]);
  if (num(m.target)) parts.push(['target', `цель ${num(m.target)}`]);
  if (num(m.bitrate) > 0) parts.push(['bitrate', `${num(m.bitrate).toFixed(1)} Мбит/с`]);
  if (num(m.loss)) parts.push(['loss', `потери ${num(m.loss).toFixed(1)}%`]);
  if (str(m.encoder)) parts.push(['encoder', str(m.encoder) + (m.encoderFallback === true ? ' (запасной)' : '')]);
  return parts.map(([kind, text], i) => html`${i ? ' · ' : ''}<span class=${'metric ' + kind}>${text}</span>`);
}

const StreamTile = memo(function StreamTile({ stream, onSettings }) {
  const s = stream;
  const name = str(s.name);
  const label = str(s.label) || name;
  const own = bool(s.own);
  const watching = bool(s.watching);
  return html`<article class=${'stream' + (watching ? ' watching' : '') + (own ? ' own' : '')} data-stream=${name}>
    <header class="streamHead">
      <span class="live">В ЭФИРЕ</span>
      <span class="streamName" title=${label}>${own ? 'Ваша трансляция' : label}</span>
    </header>
    <div class="streamPicture" onDblClick=${() => { if (watching && !own) send('fullscreen', { name }); }}>
      <${FrameCanvas} name=${name} />
      ${!watching ? html`<button type="button" class="watchOverlay" onClick=${() => send('watch', { name })}>
        <${Icon} name="eye" /> Смотреть</button>` : null}
    </div>
    <footer class="streamTools">
      ${own ? html`
        <button type="button" class="small" onClick=${onSettings}>Настроить</button>
        <button type="button" class="small danger" onClick=${() => send('stopStream')}>Остановить</button>`
      : watching ? html`
        <${StreamVolume} name=${name} />
        <${IconButton} icon="popout" label="В отдельном окне" class="small" onClick=${() => send('popout', { name })} />
        <${IconButton} icon="fullscreen" label="Во весь экран" class="small" onClick=${() => send('fullscreen', { name })} />
        <${IconButton} icon="stop" label="Не смотреть" class="small" onClick=${() => send('unwatch', { name })} />`
      : html`<button type="button" class="small primary" onClick=${() => send('watch', { name })}>Смотреть</button>`}
    </footer>
    <div class="metrics">${metricsLine(s.metrics)}</div>
  </article>`;
});

export function Streams({ state, onSettings }) {
  const streams = arr(state.streams).map(obj).filter(s => str(s.name));
  if (!streams.length) return null;
  return html`<section class=${'streams count' + Math.min(streams.length, 4)} aria-label="Трансляции">
    ${streams.map(s => html`<${StreamTile} key=${str(s.name)} stream=${s} onSettings=${onSettings} />`)}
  </section>`;
}
