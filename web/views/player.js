// The player of a received media file: its picture arrives as the frame name "__file__", its
// state as "filePlayer" messages, and every control sends one "filePlayer" command.
import { html, useLayoutEffect, useRef, useState } from '../lib.js';
import { send } from '../host.js';
import { useStore } from '../store.js';
import { filePlayer } from '../events.js';
import { attach } from '../frames.js';
import { str, bool, num, clamp, duration } from '../values.js';
import { IconButton, Slider } from './common.js';

export const FileFrame = '__file__';

// `sized` false: the frames keep the view's bound whatever space the canvas takes (a paused
// video gets no next frame that could follow its canvas growing).
export function FrameCanvas({ name, class: className = '', sized = true }) {
  const canvas = useRef(null);
  // Attached while the page is drawn, so a frame that follows the message showing it finds it.
  useLayoutEffect(() => attach(name, canvas.current, sized), [name, sized]);
  return html`<canvas ref=${canvas} class=${'frame ' + className} data-name=${name} width="16" height="9"></canvas>`;
}

const command = (name, value) => send('filePlayer', value === undefined ? { command: name } : { command: name, value });

export function FilePlayer() {
  const p = useStore(filePlayer);
  const [seek, setSeek] = useState(null);
  if (!bool(p.open)) return null;
  const length = Math.max(0, num(p.duration));
  const at = clamp(num(p.position), 0, length || num(p.position));
  const playing = bool(p.playing);
  const full = bool(p.fullscreen);
  return html`<section class=${'filePlayer' + (full ? ' full' : '')} aria-label="Проигрыватель">
    <div class="playerHead">
      <span class="playerTitle" title=${str(p.title)}>${str(p.title)}</span>
      ${str(p.error) ? html`<span class="error">${str(p.error)}</span>` : null}
    </div>
    <${FrameCanvas} name=${FileFrame} class="playerPicture" sized=${false} />
    <div class="playerControls">
      <${IconButton} icon=${playing ? 'pause' : 'play'} label=${playing ? 'Пауза' : 'Воспроизвести'}
        onClick=${() => command(playing ? 'pause' : 'play')} />
      <input type="range" class="seek" min="0" max=${length} value=${seek !== null ? seek : at} aria-label="Позиция"
        disabled=${!length} onInput=${e => setSeek(Number(e.currentTarget.value))}
        onChange=${e => { setSeek(null); command('seek', Number(e.currentTarget.value)); }} />
      <span class="time">${duration(seek !== null ? seek : at)} / ${duration(length)}</span>
      <${IconButton} icon=${bool(p.muted) ? 'mute' : 'volume'} label=${bool(p.muted) ? 'Включить звук' : 'Выключить звук'}
        onClick=${() => command('mute', !bool(p.muted))} />
      <${Slider} class="volume" min=${0} max=${100} value=${clamp(num(p.volume), 0, 100)} unit="%" label="Громкость"
        onChange=${v => command('volume', v)} />
      <${IconButton} icon=${full ? 'exitFullscreen' : 'fullscreen'} label=${full ? 'Обычный размер' : 'Во весь экран'}
        onClick=${() => command('fullscreen', !full)} />
      <${IconButton} icon="folder" label="Показать в папке" onClick=${() => command('download')} />
      <${IconButton} icon="close" label="Закрыть" onClick=${() => command('close')} />
    </div>
  </section>`;
}
