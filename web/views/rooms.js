// The room rail: join a room, read another room's chat, its activity log, and create, edit or
// delete rooms.
import { html, useState } from '../lib.js';
import { send } from '../host.js';
import { useStore } from '../store.js';
import { channelHistory } from '../events.js';
import { str, arr, obj, bool, num, when, fullDate } from '../values.js';
import { IconButton, Modal, useAutofocus } from './common.js';

export const roomId = room => (typeof room.id === 'string' ? room.id : typeof room.id === 'number' && Number.isFinite(room.id) ? String(room.id) : '');
export const roomName = room => str(room.name) || roomId(room);

export function roomsOf(state) {
  return arr(state.rooms).map(obj).filter(r => roomId(r));
}

function RoomItem({ room, current, previewed, count, historyAvailable, onEdit, onLog }) {
  const id = roomId(room);
  const description = str(room.description);
  return html`<li class=${'room' + (current ? ' current' : '') + (previewed ? ' previewed' : '')} data-room=${id}>
    <button type="button" class="roomJoin" title=${description || roomName(room)} onClick=${() => send('channel', { id })}>
      <span class="roomHash" aria-hidden="true">#</span>
      <span class="roomName">${roomName(room)}</span>
      ${count ? html`<span class="roomCount">${count}</span>` : null}
    </button>
    <span class="roomTools">
      ${current ? null : html`<${IconButton} icon="chat" label="Читать чат комнаты" class="small"
        onClick=${() => send('previewChannel', { id })} />`}
      ${historyAvailable ? html`<${IconButton} icon="history" label="Журнал комнаты" class="small" onClick=${() => onLog(room)} />` : null}
      ${room.canEdit === true ? html`<${IconButton} icon="gear" label="Настроить комнату" class="small" onClick=${() => onEdit(room)} />` : null}
    </span>
  </li>`;
}

function NewRoom({ onDone }) {
  const [title, setTitle] = useState('');
  const field = useAutofocus();
  const trimmed = title.trim();
  const create = e => {
    e.preventDefault();
    if (trimmed.length < 1 || trimmed.length > 32) return;
    send('createChannel', { title: trimmed });
    onDone();
  };
  return html`<form class="newRoom" onSubmit=${create}>
    <input ref=${field} value=${title} maxlength="32" placeholder="Название комнаты" aria-label="Название новой комнаты"
      onInput=${e => setTitle(e.currentTarget.value)} onKeyDown=${e => { if (e.key === 'Escape') onDone(); }} />
    <button type="submit" class="small primary" disabled=${trimmed.length < 1 || trimmed.length > 32}>Создать</button>
  </form>`;
}

export function RoomRail({ state }) {
  const [creating, setCreating] = useState(false);
  const [editing, setEditing] = useState(null);
  const [log, setLog] = useState(null);
  const rooms = roomsOf(state);
  const counts = new Map();
  for (const u of arr(state.users).map(obj)) counts.set(str(u.room), (counts.get(str(u.room)) || 0) + 1);
  const openLog = room => {
    channelHistory.set(null);
    setLog(room);
    send('channelHistory', { id: roomId(room), before: '0' });
  };
  return html`<nav class="rail" aria-label="Комнаты">
    <div class="railHead"><h2>Комнаты</h2>
      <${IconButton} icon="plus" label="Новая комната" class="small" onClick=${() => setCreating(!creating)} /></div>
    ${creating ? html`<${NewRoom} onDone=${() => setCreating(false)} />` : null}
    <ul class="rooms">
      ${rooms.map(room => html`<${RoomItem} key=${roomId(room)} room=${room} current=${roomId(room) === str(state.room)}
        previewed=${roomId(room) === str(state.chatRoom) && roomId(room) !== str(state.room)}
        count=${counts.get(roomId(room)) || 0} historyAvailable=${bool(state.channelHistoryAvailable)}
        onEdit=${setEditing} onLog=${openLog} />`)}
    </ul>
    ${editing ? html`<${RoomDialog} room=${editing} onClose=${() => setEditing(null)} />` : null}
    ${log ? html`<${ActivityLog} room=${log} onClose=${() => setLog(null)} />` : null}
  </nav>`;
}

const bitrates = [16, 24, 32, 48, 64, 96, 128];

function RoomDialog({ room, onClose }) {
  const id = roomId(room);
  const [title, setTitle] = useState(str(room.name));
  const [description, setDescription] = useState(str(room.description));
  const initialRate = num(room.voiceBitrate, 32);
  const [rate, setRate] = useState(initialRate);
  const [confirm, setConfirm] = useState(false);
  const fields = () => ({ id, title: title.trim(), description, voiceBitrate: rate });
  const choices = bitrates.includes(initialRate) ? bitrates : [...bitrates, initialRate].sort((a, b) => a - b);
  const footer = html`
    ${confirm
      ? html`<span class="confirm">Удалить комнату «${roomName(room)}»?</span>
        <button type="button" class="danger" onClick=${() => { send('deleteChannel', fields()); onClose(); }}>Удалить</button>
        <button type="button" onClick=${() => setConfirm(false)}>Нет</button>`
      : html`<button type="button" class="danger ghost" onClick=${() => setConfirm(true)}>Удалить комнату</button>
        <span class="spacer"></span>
        <button type="button" onClick=${onClose}>Отмена</button>
        <button type="button" class="primary" disabled=${!title.trim() || title.trim().length > 32}
          onClick=${() => { send('editChannel', fields()); onClose(); }}>Сохранить</button>`}`;
  return html`<${Modal} title="Настройки комнаты" onClose=${onClose} footer=${footer}>
    <label class="field"><span>Название</span>
      <input value=${title} maxlength="32" onInput=${e => setTitle(e.currentTarget.value)} /></label>
    <label class="field"><span>Описание</span>
      <textarea rows="3" maxlength="280" value=${description} onInput=${e => setDescription(e.currentTarget.value)}></textarea></label>
    <label class="field"><span>Качество голоса</span>
      <select value=${rate} onChange=${e => setRate(Number(e.currentTarget.value))}>
        ${choices.map(r => html`<option key=${r} value=${r}>${r} кбит/с</option>`)}
      </select></label>
  <//>`;
}

// The activity log: what the server reports of a room, newest first, page by page.
function entriesOf(result) {
  for (const key of ['entries', 'events', 'history', 'items']) if (Array.isArray(result[key])) return result[key].map(obj);
  return [];
}
function entryText(entry) {
  for (const key of ['text', 'message', 'description', 'action', 'event', 'kind', 'type']) if (str(entry[key])) return str(entry[key]);
  return '';
}
function entryId(entry) {
  if (typeof entry.id === 'string' && /^\d{1,19}$/.test(entry.id)) return entry.id;
  if (typeof entry.id === 'number' && Number.isSafeInteger(entry.id) && entry.id > 0) return String(entry.id);
  return '';
}

function ActivityLog({ room, onClose }) {
  const result = useStore(channelHistory);
  const [pages, setPages] = useState([]);
  const id = roomId(room);
  const current = result && (str(result.room) === id || !str(result.room)) ? result : null;
  const entries = current ? entriesOf(current) : [];
  const all = [...pages, ...entries];
  const oldest = all.length ? entryId(all[all.length - 1]) : '';
  const more = current && (current.more === true || current.has_more === true) && oldest;
  const older = () => {
    setPages(all);
    channelHistory.set(null);
    send('channelHistory', { id, before: oldest });
  };
  return html`<${Modal} title=${'Журнал: ' + roomName(room)} onClose=${onClose} class="wide">
    ${!current && !pages.length ? html`<p class="muted">Загрузка…</p>` : null}
    ${current && !all.length ? html`<p class="muted">Записей нет</p>` : null}
    <ol class="activity">
      ${all.map((entry, i) => html`<li key=${entryId(entry) || i}>
        <time title=${fullDate(entry.created_at ?? entry.at ?? entry.time)}>${when(entry.created_at ?? entry.at ?? entry.time)}</time>
        <b>${str(entry.nickname) || str(entry.actor) || str(entry.user)}</b>
        <span>${entryText(entry)}</span>
      </li>`)}
    </ol>
    ${more ? html`<button type="button" onClick=${older}>Показать раньше</button>` : null}
  <//>`;
}
