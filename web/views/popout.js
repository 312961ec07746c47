// A chat file in a window of its own ("mediaPopout"): the picture or the video from the
// client's loopback server.
import { html, useEffect, useRef, useState } from '../lib.js';
import { send } from '../host.js';
import { num } from '../values.js';
import { IconButton, dragStarter } from './common.js';

const pictureName = /\.(png|jpe?g|gif|webp|bmp)$/i;

export function Popout({ media }) {
  const [full, setFull] = useState(false);
  const video = useRef(null);
  useEffect(() => {
    const v = video.current;
    if (!v) return;
    const start = () => { v.currentTime = Math.max(0, num(media.position)); v.play().catch(() => {}); };
    v.addEventListener('loadedmetadata', start, { once: true });
    return () => v.removeEventListener('loadedmetadata', start);
  }, [media]);
  const toggle = () => { send('mediaFullscreen', { enabled: !full }); setFull(!full); };
  return html`<div class="stage popout">
    <header class="stageBar" onMouseDown=${dragStarter(() => send('drag'))}>
      <span class="stageTitle" title=${media.title}>${media.title}</span>
      <span class="spacer"></span>
      <${IconButton} icon=${full ? 'exitFullscreen' : 'fullscreen'} label=${full ? 'Обычный размер' : 'Во весь экран'} onClick=${toggle} />
      <${IconButton} icon="close" label="Закрыть" class="window close" onClick=${() => send('close')} />
    </header>
    <div class="stagePicture">
      ${!media.url ? html`<p class="muted">Файл недоступен</p>`
        : pictureName.test(media.title) ? (media.picture ? html`<img src=${media.picture} alt=${media.title} />`
          : html`<p class="muted">Файл недоступен</p>`)
        : html`<video ref=${video} src=${media.url} controls autoplay></video>`}
    </div>
  </div>`;
}
