// The room's music, while the client offers it: who plays, what plays, and the controls. Whether
// the server offers music is only known once its connection is up: until then nothing is said of
// it, and while the server is out of reach only that is said.
import { html } from '../lib.js';
import { send } from '../host.js';
import { str, arr, obj, bool, num, clamp, duration } from '../values.js';
import { IconButton, Slider, Icon } from './common.js';

export function MusicPanel({ music, me, connected, reconnecting }) {
  if (music === undefined || music === null || typeof music !== 'object' || Array.isArray(music)) return null;
  const m = music;
  const owner = str(m.owner);
  const controller = str(m.controller);
  const track = obj(m.track);
  const mine = !!me && owner === me;
  const playing = bool(track.playing);
  const control = (command, position = 0) => send('musicControl', { command, position });
  const title = [str(track.title), str(track.artist)].filter(Boolean).join(' — ');
  return html`<section class="music" aria-label="Музыка">
    <header><${Icon} name="music" size=${16} /><h2>Музыка</h2><span class="spacer"></span>
      <button type="button" class="small" onClick=${() => send('musicOpen')}>Плеер</button></header>
    ${reconnecting ? html`<p class="muted">Музыка недоступна: нет связи с сервером</p>`
      : !connected || m.online === false || bool(m.supported) ? null : html`<p class="muted">Сервер не поддерживает общую музыку</p>`}
    <p class="musicOwner">${owner ? (mine ? 'Вы включили музыку для комнаты' : html`Музыку включил(а) <b>${owner}</b>`) : 'Сейчас музыка не играет'}</p>
    ${title ? html`<p class="musicTrack" title=${title}>${title}</p>` : null}
    ${controller ? html`<p class="muted">Управляет: ${controller}</p>` : null}
    ${owner ? html`<div class="musicControls">
      <${IconButton} icon="prev" label="Предыдущий трек" onClick=${() => control('previous')} />
      <${IconButton} icon=${playing ? 'pause' : 'play'} label=${playing ? 'Пауза' : 'Играть'}
        onClick=${() => control(playing ? 'pause' : 'play')} />
      <${IconButton} icon="next" label="Следующий трек" onClick=${() => control('next')} />
      ${num(track.duration) > 0 ? html`<input type="range" class="seek" min="0" max=${Math.floor(num(track.duration))}
        value=${Math.floor(clamp(num(track.position), 0, num(track.duration)))} aria-label="Позиция трека"
        onChange=${e => control('seek', Number(e.currentTarget.value))} />
        <span class="time">${duration(num(track.position) * 1000)} / ${duration(num(track.duration) * 1000)}</span>` : null}
    </div>` : null}
    <div class="musicVolume">
      <${IconButton} icon=${bool(m.muted) ? 'mute' : 'volume'} label=${bool(m.muted) ? 'Включить музыку' : 'Выключить музыку у себя'}
        active=${bool(m.muted)} onClick=${() => send('musicMute', { muted: !bool(m.muted) })} />
      <${Slider} min=${0} max=${100} value=${clamp(num(m.volume, 65), 0, 100)} unit="%" label="Громкость музыки"
        onChange=${value => send('musicVolume', { value })} />
    </div>
    ${mine ? html`<div class="musicOwnerTools">
      <button type="button" class="small danger" onClick=${() => send('musicStop')}>Остановить трансляцию</button>
      ${controller ? html`<button type="button" class="small" onClick=${() => send('musicRevoke')}>Отозвать управление</button>` : null}
    </div>` : null}
    ${arr(m.owners).length && !owner ? html`<p class="muted">Плеер доступен у: ${arr(m.owners).map(str).filter(Boolean).join(', ')}</p>` : null}
  </section>`;
}
