// Sharing a screen or a window: the client lists what can be shown ("captureSources"), the page
// asks for one window preview at a time ("capturePreview"), and the chosen source with its
// options starts the stream. While streaming, the same dialog changes or stops it.
import { html, useEffect, useLayoutEffect, useState } from '../lib.js';
import { send } from '../host.js';
import { useStore } from '../store.js';
import { captureSources, capturePreviews, requestPreviews, cancelPreviews } from '../events.js';
import { str, arr, obj, bool, num, clamp, imageData } from '../values.js';
import { Modal, Select, Slider, Switch } from './common.js';

const qualities = ['Экономное', 'Ниже среднего', 'Сбалансированное', 'Высокое', 'Наилучшее'];
const encoders = [['auto', 'Автоматически'], ['libx264', 'Программный (x264)'], ['h264_nvenc', 'NVIDIA'], ['h264_qsv', 'Intel'], ['h264_amf', 'AMD']];
const rates = [15, 30, 60, 120, 144];

function optionsFrom(settings) {
  const s = obj(settings);
  const encoder = str(s.encoder);
  return {
    fps: clamp(Math.round(num(s.fps, 60)), 1, 144) || 60,
    bitrate: clamp(num(s.bitrate), 0, 20),
    quality: clamp(Math.round(num(s.quality, 2)), 0, 4),
    audio: bool(s.streamAudio),
    audioMode: str(s.audioMode) === 'system' ? 'system' : 'application',
    encoder: encoders.some(([id]) => id === encoder) ? encoder : 'auto',
  };
}

function Source({ source, chosen, onChoose }) {
  const previews = useStore(capturePreviews);
  const s = source;
  const id = str(s.id);
  const label = str(s.label);
  const picture = str(s.kind) === 'window' ? previews.get(str(s.window)) : imageData(s.image);
  return html`<button type="button" class=${'source' + (chosen ? ' chosen' : '')} aria-pressed=${chosen} data-source=${id}
    onClick=${() => onChoose(id)} title=${label}>
    <span class="sourcePicture">${picture ? html`<img src=${picture} alt="" draggable="false" />` : html`<span class="muted">Нет превью</span>`}</span>
    <span class="sourceLabel">${label}</span>
    ${num(s.width) && num(s.height) ? html`<small>${num(s.width)}×${num(s.height)}</small>` : null}
  </button>`;
}

function Options({ options, set, starting }) {
  const change = patch => set(Object.assign({}, options, patch));
  return html`<div class="grid2 streamOptions">
    <${Select} label="Кадров в секунду" value=${String(options.fps)} onChange=${v => change({ fps: Number(v) })}
      options=${[...new Set([...rates, options.fps])].sort((a, b) => a - b).map(r => ({ value: String(r), label: String(r) }))} />
    <${Select} label="Качество" value=${String(options.quality)} onChange=${v => change({ quality: Number(v) })}
      options=${qualities.map((label, i) => ({ value: String(i), label }))} />
    <${Slider} label="Битрейт" min=${0} max=${20} step=${0.5} value=${options.bitrate}
      format=${v => (v ? `${v} Мбит/с` : 'Авто')} onChange=${bitrate => change({ bitrate })} />
    ${starting ? html`<${Select} label="Кодировщик" value=${options.encoder} onChange=${encoder => change({ encoder })}
      options=${encoders.map(([value, label]) => ({ value, label }))} />` : html`<span></span>`}
    <${Switch} label="Транслировать звук" checked=${options.audio} onChange=${audio => change({ audio })} />
    <${Select} label="Какой звук" value=${options.audioMode} disabled=${!options.audio} onChange=${audioMode => change({ audioMode })}
      options=${[{ value: 'application', label: 'Звук игры' }, { value: 'system', label: 'Весь звук системы' }]} />
  </div>`;
}

export function ShareDialog({ state, onClose }) {
  const sharing = bool(state.sharing);
  const [options, setOptions] = useState(() => optionsFrom(state.settings));
  const [chosen, setChosen] = useState('');
  const sources = useStore(captureSources);
  useLayoutEffect(() => {
    if (sharing) return undefined;
    captureSources.set(null);
    capturePreviews.set(new Map());
    send('captureSources');
    return cancelPreviews;
  }, []);
  useEffect(() => {
    if (sources) requestPreviews(sources.map(obj).filter(s => str(s.kind) === 'window' && str(s.window)).map(s => str(s.window)));
  }, [sources]);
  const list = arr(sources).map(obj).filter(s => str(s.id));
  const screens = list.filter(s => str(s.kind) !== 'window');
  const windows = list.filter(s => str(s.kind) === 'window');
  const start = () => {
    if (!chosen) return;
    send('startStream', { options: Object.assign({ screen: chosen }, options) });
    onClose();
  };
  const footer = sharing
    ? html`<button type="button" class="danger" onClick=${() => { send('stopStream'); onClose(); }}>Остановить трансляцию</button>
      <span class="spacer"></span>
      <button type="button" onClick=${onClose}>Отмена</button>
      <button type="button" class="primary" onClick=${() => {
        const { encoder, ...changed } = options;
        send('updateStream', { options: changed });
        onClose();
      }}>Применить</button>`
    : html`<span class="spacer"></span>
      <button type="button" onClick=${onClose}>Отмена</button>
      <button type="button" class="primary" disabled=${!chosen} onClick=${start}>Начать трансляцию</button>`;
  return html`<${Modal} title=${sharing ? 'Трансляция экрана' : 'Что показать'} onClose=${onClose} class="wide share" footer=${footer}>
    ${sharing ? null : html`<div class="sourceList">
      ${sources === null ? html`<p class="muted">Ищем экраны и окна…</p>` : null}
      ${screens.length ? html`<h3>Экраны</h3><div class="sources">${screens.map(s => html`<${Source} key=${str(s.id)} source=${s}
        chosen=${chosen === str(s.id)} onChoose=${setChosen} />`)}</div>` : null}
      ${windows.length ? html`<h3>Окна</h3><div class="sources">${windows.map(s => html`<${Source} key=${str(s.id)} source=${s}
        chosen=${chosen === str(s.id)} onChoose=${setChosen} />`)}</div>` : null}
      ${sources !== null && !list.length ? html`<p class="muted">Нечего показать</p>` : null}</div>`}
    <${Options} options=${options} set=${setOptions} starting=${!sharing} />
  <//>`;
}
