// The own line at the foot of the rail: who I am, the connection, the microphone level, and the
// voice buttons.
import { html, useState } from '../lib.js';
import { send } from '../host.js';
import { useStore } from '../store.js';
import { level } from '../events.js';
import { str, bool, clamp } from '../values.js';
import { Avatar, IconButton } from './common.js';

export function LevelMeter({ showThreshold = true }) {
  const l = useStore(level);
  const share = db => `${((clamp(db, -80, 0) + 80) / 80) * 100}%`;
  return html`<div class=${'meter' + (l.transmitting ? ' transmitting' : '')} role="meter" aria-label="Уровень микрофона"
      aria-valuemin="-80" aria-valuemax="0" aria-valuenow=${Math.round(clamp(l.db, -80, 0))}>
    <div class="meterFill" style=${{ width: share(l.db) }}></div>
    ${showThreshold ? html`<div class="meterThreshold" style=${{ left: share(l.threshold) }}></div>` : null}
  </div>`;
}

export function VoiceBar({ state, onSettings, onProfile, onShare }) {
  const connected = bool(state.connected);
  const connecting = bool(state.connecting);
  // The name as saved: a profile edit shows at once, before the session takes it over.
  const name = str(state.displayName) || str(state.name);
  // While the server is out of reach the client reconnects on its own, whatever the session
  // still believes.
  const away = bool(state.reconnecting) && (connected || connecting);
  const status = away ? 'Переподключение…'
    : connected ? `В комнате «${str(state.roomName) || str(state.room)}»`
    : connecting ? 'Подключение…' : 'Не подключено';
  return html`<section class="voiceBar" aria-label="Голос">
    <div class="me">
      <button type="button" class="meButton" title="Мой профиль" onClick=${onProfile}>
        <${Avatar} name=${name} size=${34} />
        <span class="meText"><b>${name || 'Без имени'}</b><small class=${away ? 'away' : connected ? 'online' : ''}
          title=${away ? 'Нет связи с сервером; клиент подключится снова сам' : ''}>${status}</small></span>
      </button>
      ${connected ? html`<${LevelMeter} showThreshold=${false} />` : null}
    </div>
    <div class="voiceButtons">
      <${IconButton} icon=${bool(state.micMuted) ? 'micOff' : 'mic'} label=${bool(state.micMuted) ? 'Включить микрофон' : 'Выключить микрофон'}
        active=${bool(state.micMuted)} onClick=${() => send('mic')} />
      <${IconButton} icon=${bool(state.deafened) ? 'headphonesOff' : 'headphones'} label=${bool(state.deafened) ? 'Включить звук' : 'Выключить звук'}
        active=${bool(state.deafened)} onClick=${() => send('deafen')} />
      <${IconButton} icon="screen" label=${bool(state.sharing) ? 'Трансляция экрана' : 'Показать экран'} active=${bool(state.sharing)}
        disabled=${!connected} onClick=${onShare} />
      <${IconButton} icon="gear" label="Настройки" onClick=${onSettings} />
    </div>
    ${connected || connecting
      ? html`<button type="button" class="connectButton leave" onClick=${() => send('disconnect')}>${connecting && !connected ? 'Отменить' : 'Отключиться'}</button>`
      : html`<button type="button" class="connectButton" onClick=${() => send('channel', { id: str(state.room) })}>Подключиться</button>`}
  </section>`;
}
