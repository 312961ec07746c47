// The settings: voice and devices with the microphone check, notification sounds, the in-game
// overlay, the downloads folder and updates. Voice and sound changes are a draft until saved;
// "saveVoice" always carries every key, so nothing falls back to a default by omission.
import { html, useLayoutEffect, useRef, useState } from '../lib.js';
import { send } from '../host.js';
import { useStore } from '../store.js';
import { voiceMonitor, overlayGames, level } from '../events.js';
import { str, arr, obj, bool, num, clamp, fullDate } from '../values.js';
import { Modal, Slider, Switch, Select } from './common.js';
import { LevelMeter } from './voicebar.js';

const round = (v, low, high, fallback) => Math.round(clamp(num(v, fallback), low, high));

export function voiceDraft(settings) {
  const s = obj(settings);
  return {
    startupSound: s.startupSound === true,
    transmissionMode: num(s.transmissionMode) > 0 ? 1 : 0,
    autoSensitivity: s.autoSensitivity !== false,
    voiceThreshold: round(s.voiceThreshold, -80, 0, -45),
    pttKey: str(s.pttKey) || 'AltRight',
    pttRelease: round(s.pttRelease, 0, 1000, 200),
    noise: round(s.noise, 0, 2, 2),
    noiseStrength: round(s.noiseStrength, 0, 100, 50),
    agc: s.agc !== false,
    echo: s.echo === true,
    limiter: s.limiter !== false,
    notifyLeave: s.notifyLeave !== false,
    notifyStream: s.notifyStream !== false,
    notificationVolume: round(s.notificationVolume, 0, 100, 20),
    micGain: round(s.micGain, 0, 200, 100),
    outputGain: round(s.outputGain, 0, 200, 100),
    notifications: s.notifications === true,
    input: str(s.input),
    output: str(s.output),
  };
}

// Key names the client knows for push-to-talk (the keyboard's own codes).
const namedKeys = new Set(['AltRight', 'AltLeft', 'ControlRight', 'ControlLeft', 'ShiftRight', 'ShiftLeft', 'Space', 'CapsLock',
  'Insert', 'Home', 'End', 'PageUp', 'PageDown', 'ArrowLeft', 'ArrowUp', 'ArrowRight', 'ArrowDown']);
export function knownKey(code) {
  return namedKeys.has(code) || /^Key[A-Z]$/.test(code) || /^Digit[0-9]$/.test(code) || /^F([1-9]|1[0-9]|2[0-4])$/.test(code);
}

function devices(list, chosen) {
  const options = [{ value: '', label: 'Как в системе' }, ...arr(list).map(obj).filter(d => str(d.id))
    .map(d => ({ value: str(d.id), label: str(d.name) || 'Без названия' }))];
  if (chosen && !options.some(o => o.value === chosen)) options.push({ value: chosen, label: 'Отключённое устройство' });
  return options;
}

function KeyPicker({ value, onChange }) {
  const [waiting, setWaiting] = useState(false);
  const [problem, setProblem] = useState('');
  return html`<div class="keyPicker">
    <span>Клавиша</span>
    <button type="button" class=${waiting ? 'waiting' : ''} onClick=${() => { setWaiting(true); setProblem(''); }}
      onKeyDown=${e => {
        if (!waiting) return;
        e.preventDefault();
        e.stopPropagation();
        setWaiting(false);
        if (knownKey(e.code)) onChange(e.code); else setProblem('Эту клавишу назначить нельзя');
      }} onBlur=${() => setWaiting(false)}>${waiting ? 'Нажмите клавишу…' : value}</button>
    ${problem ? html`<span class="error">${problem}</span>` : null}
  </div>`;
}

function VoiceTab({ state, draft, set }) {
  const monitor = useStore(voiceMonitor);
  const live = useStore(level);
  const change = patch => {
    const next = Object.assign({}, draft, patch);
    set(next);
    if (monitor.active) send('updateVoiceMonitor', { options: next });
    if ('micGain' in patch || 'outputGain' in patch) send('previewGains', { output: next.outputGain, input: next.micGain });
  };
  const ptt = draft.transmissionMode === 1;
  return html`<div class="settingsTab">
    <h3>Устройства</h3>
    <div class="grid2">
      <${Select} label="Микрофон" value=${draft.input} options=${devices(state.inputs, draft.input)} onChange=${input => change({ input })} />
      <${Select} label="Наушники или колонки" value=${draft.output} options=${devices(state.outputs, draft.output)} onChange=${output => change({ output })} />
      <${Slider} label="Громкость микрофона" min=${0} max=${200} value=${draft.micGain} unit="%" onChange=${micGain => change({ micGain })} />
      <${Slider} label="Громкость звука" min=${0} max=${200} value=${draft.outputGain} unit="%" onChange=${outputGain => change({ outputGain })} />
    </div>
    <h3>Передача голоса</h3>
    <div class="segmented" role="radiogroup" aria-label="Передача голоса">
      <button type="button" role="radio" aria-checked=${!ptt} class=${!ptt ? 'on' : ''} onClick=${() => change({ transmissionMode: 0 })}>По голосу</button>
      <button type="button" role="radio" aria-checked=${ptt} class=${ptt ? 'on' : ''} onClick=${() => change({ transmissionMode: 1 })}>По нажатию клавиши</button>
    </div>
    ${ptt ? html`<div class="grid2">
      <${KeyPicker} value=${draft.pttKey} onChange=${pttKey => change({ pttKey })} />
      <${Slider} label="Задержка отпускания" min=${0} max=${1000} step=${10} value=${draft.pttRelease} unit=" мс"
        onChange=${pttRelease => change({ pttRelease })} />
    </div>` : html`<div>
      <${Switch} label="Подбирать порог автоматически" checked=${draft.autoSensitivity} onChange=${autoSensitivity => change({ autoSensitivity })} />
      <${Slider} label="Порог срабатывания" min=${-80} max=${0} value=${draft.voiceThreshold} unit=" дБ" disabled=${draft.autoSensitivity}
        onChange=${voiceThreshold => change({ voiceThreshold })} />
    </div>`}
    <h3>Обработка</h3>
    <div class="grid2">
      <${Select} label="Шумоподавление" value=${String(draft.noise)} onChange=${v => change({ noise: Number(v) })}
        options=${[{ value: '0', label: 'Выключено' }, { value: '1', label: 'Обычное' }, { value: '2', label: 'Нейросеть' }]} />
      ${draft.noise === 2 ? html`<${Slider} label="Сила шумоподавления" min=${0} max=${100} value=${draft.noiseStrength} unit="%"
        onChange=${noiseStrength => change({ noiseStrength })} />` : html`<span></span>`}
      <${Switch} label="Автоматическая громкость" checked=${draft.agc} onChange=${agc => change({ agc })} />
      <${Switch} label="Убирать эхо" checked=${draft.echo} onChange=${echo => change({ echo })} />
      <${Switch} label="Ограничитель пиков" checked=${draft.limiter} onChange=${limiter => change({ limiter })} />
    </div>
    <h3>Проверка микрофона</h3>
    <div class="micCheck">
      <${LevelMeter} />
      <span class=${'transmit' + (monitor.active && live.transmitting ? ' on' : '')}>${monitor.active ? (live.transmitting ? 'Голос выше порога' : 'Тишина') : ''}</span>
      ${monitor.active
        ? (monitor.listening
          ? html`<button type="button" onClick=${() => send('stopVoiceTest')}>Остановить проверку</button>`
          : html`<button type="button" onClick=${() => send('stopVoiceMonitor')}>Остановить проверку</button>`)
        : html`<button type="button" onClick=${() => send('startVoiceMonitor', { options: draft })}>Проверить микрофон</button>
          <button type="button" onClick=${() => send('voiceTest', { options: draft })}>Проверить и слушать себя</button>`}
    </div>
  </div>`;
}

const sounds = [['join', 'Вход участника'], ['leave', 'Выход участника'], ['stream', 'Начало трансляции'], ['ping', 'Зов']];

function SoundsTab({ draft, set }) {
  const change = patch => set(Object.assign({}, draft, patch));
  return html`<div class="settingsTab">
    <h3>Когда звучать</h3>
    <${Switch} label="Участник входит в комнату" checked=${draft.notifications} onChange=${notifications => change({ notifications })} />
    <${Switch} label="Участник выходит из комнаты" checked=${draft.notifyLeave} onChange=${notifyLeave => change({ notifyLeave })} />
    <${Switch} label="Участник начинает трансляцию" checked=${draft.notifyStream} onChange=${notifyStream => change({ notifyStream })} />
    <${Switch} label="Звук запуска Quorlane" checked=${draft.startupSound} onChange=${startupSound => change({ startupSound })} />
    <${Slider} label="Громкость уведомлений" min=${0} max=${100} value=${draft.notificationVolume} unit="%"
      onChange=${notificationVolume => change({ notificationVolume })} />
    <h3>Свои звуки</h3>
    <table class="sounds"><tbody>
      ${sounds.map(([sound, label]) => html`<tr key=${sound} data-sound=${sound}>
        <td>${label}</td>
        <td><button type="button" class="small" onClick=${() => send('previewSound', { sound, volume: draft.notificationVolume })}>Прослушать</button></td>
        <td><button type="button" class="small" onClick=${() => send('chooseSound', { sound })}>Выбрать WAV…</button></td>
        <td><button type="button" class="small" onClick=${() => send('resetSound', { sound })}>Стандартный</button></td>
      </tr>`)}
    </tbody></table>
  </div>`;
}

const positions = ['Слева сверху', 'Сверху по центру', 'Справа сверху', 'Слева по центру', 'По центру', 'Справа по центру',
  'Слева снизу', 'Снизу по центру', 'Справа снизу'];

function overlayProfile(value) {
  const p = obj(value);
  const out = {
    enabled: p.enabled === true,
    position: round(p.position, 0, 8, 2),
    scale: round(p.scale, 70, 130, 100),
    backgroundTransparency: round(p.backgroundTransparency, 0, 100, 10),
    participantsTransparency: round(p.participantsTransparency, 0, 100, 0),
    onlySpeaking: p.onlySpeaking === true,
    hotkey: str(p.hotkey).slice(0, 30),
  };
  if (typeof p.x === 'number' && typeof p.y === 'number') { out.x = clamp(p.x, 0, 1); out.y = clamp(p.y, 0, 1); }
  return out;
}

function OverlayTab({ state }) {
  const games = useStore(overlayGames);
  const [profiles, setProfiles] = useState(() => {
    const stored = obj(obj(state.settings).overlayProfiles);
    const out = {};
    for (const key of Object.keys(stored)) if (key !== '__proto__') out[key] = overlayProfile(stored[key]);
    return out;
  });
  const [saved, setSaved] = useState(false);
  useLayoutEffect(() => { overlayGames.set(null); send('overlayGames'); }, []);
  const listed = new Map();
  for (const g of arr(games).map(obj)) if (str(g.id)) listed.set(str(g.id).toLowerCase(), str(g.name) || str(g.id));
  for (const key of Object.keys(profiles)) if (!listed.has(key)) listed.set(key, key.split(/[\\/]/).pop() || key);
  const change = (id, patch) => {
    setSaved(false);
    setProfiles(Object.assign({}, profiles, { [id]: Object.assign(overlayProfile(profiles[id]), patch) }));
  };
  return html`<div class="settingsTab">
    <p class="muted">Оверлей показывает участников комнаты поверх игры. Включите его для нужных игр.</p>
    ${games === null ? html`<p class="muted">Ищем запущенные игры…</p>` : null}
    ${games !== null && !listed.size ? html`<p class="muted">Игры не найдены. Запустите игру и откройте эту вкладку снова.</p>` : null}
    <ul class="games">
      ${[...listed].map(([id, name]) => {
        const p = overlayProfile(profiles[id]);
        return html`<li key=${id} class="game" data-game=${id}>
          <${Switch} label=${name} hint=${id} checked=${p.enabled} onChange=${enabled => change(id, { enabled })} />
          ${p.enabled ? html`<div class="grid2">
            <${Select} label="Положение" value=${String(p.position)} onChange=${v => change(id, { position: Number(v) })}
              options=${positions.map((label, i) => ({ value: String(i), label }))} />
            <${Slider} label="Размер" min=${70} max=${130} value=${p.scale} unit="%" onChange=${scale => change(id, { scale })} />
            <${Slider} label="Прозрачность фона" min=${0} max=${100} value=${p.backgroundTransparency} unit="%"
              onChange=${backgroundTransparency => change(id, { backgroundTransparency })} />
            <${Slider} label="Прозрачность участников" min=${0} max=${100} value=${p.participantsTransparency} unit="%"
              onChange=${participantsTransparency => change(id, { participantsTransparency })} />
            <${Switch} label="Только говорящие" checked=${p.onlySpeaking} onChange=${onlySpeaking => change(id, { onlySpeaking })} />
            <label class="field"><span>Горячая клавиша</span>
              <input value=${p.hotkey} maxlength="30" placeholder="Ctrl + Shift + O"
                onInput=${e => change(id, { hotkey: e.currentTarget.value })} /></label>
          </div>` : null}
        </li>`;
      })}
    </ul>
    <div class="tabFoot">
      ${saved ? html`<span class="muted">Сохранено</span>` : null}
      <button type="button" class="primary" onClick=${() => { send('saveOverlay', { profiles }); setSaved(true); }}>Сохранить оверлей</button>
    </div>
  </div>`;
}

function FilesTab({ state }) {
  const folder = str(obj(state.settings).downloads);
  return html`<div class="settingsTab">
    <h3>Папка загрузок</h3>
    <div class="folderRow"><span class="path" title=${folder}>${folder || 'Не выбрана'}</span>
      <button type="button" onClick=${() => send('downloads')}>Изменить…</button></div>
  </div>`;
}

export function UpdatesTab({ state }) {
  const u = obj(state.update);
  return html`<div class="settingsTab">
    <h3>Quorlane ${str(u.currentVersion)}</h3>
    ${bool(u.enabled) ? null : html`<p class="muted">Проверка обновлений отключена в этой сборке.</p>`}
    ${bool(u.checking) ? html`<p>Проверяем…</p>` : null}
    ${bool(u.available) ? html`<p>Доступна версия <b>${str(u.version)}</b>.</p>` : bool(u.enabled) && !bool(u.checking) && !str(u.error) ? html`<p>Установлена последняя версия.</p>` : null}
    ${str(u.error) ? html`<p class="error">${str(u.error)}</p>` : null}
    ${u.lastChecked ? html`<p class="muted">Последняя проверка: ${fullDate(u.lastChecked) || str(u.lastChecked)}</p>` : null}
    <div class="tabFoot">
      <button type="button" disabled=${!bool(u.enabled) || bool(u.checking)} onClick=${() => send('checkUpdates')}>Проверить обновления</button>
      ${bool(u.available) && bool(u.canInstall) ? html`<button type="button" class="primary" onClick=${() => send('installUpdate')}>Установить</button>` : null}
    </div>
  </div>`;
}

const tabs = [['voice', 'Голос'], ['sounds', 'Звуки'], ['overlay', 'Оверлей'], ['files', 'Файлы'], ['updates', 'Обновления']];

export function Settings({ state, onClose }) {
  const [tab, setTab] = useState('voice');
  const [draft, setDraft] = useState(() => voiceDraft(state.settings));
  const done = useRef(false);
  useLayoutEffect(() => {
    send('beginVoice');
    return () => { if (!done.current) send('cancelVoice'); };
  }, []);
  const save = () => { done.current = true; send('saveVoice', { options: draft }); onClose(); };
  const footer = html`<span class="spacer"></span>
    <button type="button" onClick=${onClose}>Отмена</button>
    <button type="button" class="primary" onClick=${save}>Сохранить</button>`;
  return html`<${Modal} title="Настройки" onClose=${onClose} class="settings" footer=${footer}>
    <div class="tabs" role="tablist">${tabs.map(([id, label]) => html`<button key=${id} type="button" role="tab"
      aria-selected=${tab === id} class=${tab === id ? 'on' : ''} onClick=${() => setTab(id)}>${label}</button>`)}</div>
    ${tab === 'voice' ? html`<${VoiceTab} state=${state} draft=${draft} set=${setDraft} />` : null}
    ${tab === 'sounds' ? html`<${SoundsTab} draft=${draft} set=${setDraft} />` : null}
    ${tab === 'overlay' ? html`<${OverlayTab} state=${state} />` : null}
    ${tab === 'files' ? html`<${FilesTab} state=${state} />` : null}
    ${tab === 'updates' ? html`<${UpdatesTab} state=${state} />` : null}
  <//>`;
}
