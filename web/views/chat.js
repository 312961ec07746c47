// The chat of the room the page shows (the own room, or another room being read): messages with
// paging both ways, the unread mark, the reading position, replies and edits, the file transfer
// and the message field. A new page state every 300 ms changes none of what the user is doing:
// rows are keyed by message id, the field keeps its text, and the view keeps its place.
import { html, useCallback, useEffect, useLayoutEffect, useRef, useState } from '../lib.js';
import { send } from '../host.js';
import { str, arr, obj, bool, num, idText, compareIds, utf8Length, bytes } from '../values.js';
import { Icon, IconButton, useEscape } from './common.js';
import { Message } from './message.js';

const drafts = new Map(); // room id -> text typed and not sent
const GroupGapMs = 5 * 60 * 1000;

function TransferBar({ transfer }) {
  const t = obj(transfer);
  if (!bool(t.visible)) return null;
  const status = str(t.status);
  const total = num(t.total);
  const done = num(t.done);
  const running = status === 'preparing' || status === 'transferring' || status === 'confirming';
  const upload = str(t.direction) === 'upload';
  const words = {
    preparing: 'Подготовка…', transferring: upload ? 'Отправка…' : 'Загрузка…', confirming: 'Проверка…',
    complete: upload ? 'Отправлено' : 'Загружено', cancelled: 'Отменено', failed: 'Ошибка',
  };
  const share = total > 0 ? Math.min(1, done / total) : 0;
  return html`<div class=${'transfer ' + status} role="status">
    <${Icon} name=${upload ? 'send' : 'download'} size=${16} />
    <span class="transferName" title=${str(t.name)}>${str(t.name)}</span>
    <span class="transferStatus">${words[status] || status}</span>
    ${running || status === 'complete' ? html`<progress max="1" value=${share}></progress>
      <span class="muted transferBytes">${bytes(done)} из ${bytes(total)}</span>` : null}
    ${str(t.error) ? html`<span class="error">${str(t.error)}</span>` : null}
    <span class="spacer"></span>
    ${running ? html`<button type="button" class="small" onClick=${() => send('cancelTransfer')}>Отменить</button>` : null}
    ${status === 'failed' || status === 'cancelled' ? html`<button type="button" class="small" onClick=${() => send('retryTransfer')}>Повторить</button>` : null}
    ${running ? null : html`<button type="button" class="small" onClick=${() => send('hideTransfer')}>Скрыть</button>`}
  </div>`;
}

function Composer({ state, room, reply, editing, onCancel, onSent }) {
  const [text, setText] = useState(drafts.get(room) || '');
  const field = useRef(null);
  const canSend = bool(state.canSend);
  useLayoutEffect(() => {
    if (!editing) return;
    setText(str(editing.body));
    if (field.current) field.current.focus();
  }, [editing]);
  useLayoutEffect(() => { if (reply && field.current) field.current.focus(); }, [reply]);
  const size = utf8Length(text);
  const tooLong = size > 4000;
  const change = value => {
    setText(value);
    if (value) drafts.set(room, value); else drafts.delete(room);
  };
  const submit = () => {
    if (!canSend || !text.trim() || tooLong) return;
    const target = reply ? idText(reply.id) : editing && editing.reply ? idText(obj(editing.reply).id) : '0';
    send('send', { text, replyTo: target });
    onSent(text);
    change('');
  };
  const lines = Math.min(8, Math.max(1, text.split('\n').length));
  const placeholder = canSend ? `Написать в #${str(state.chatRoomName) || 'чат'}`
    : bool(state.reconnecting) ? 'Нет связи с сервером: чат вернётся, когда подключение восстановится'
    : str(state.chatRoom) && str(state.chatRoom) !== str(state.room) ? 'В чужой комнате можно только читать'
    : 'Подключитесь к комнате, чтобы писать';
  return html`<div class="composer">
    ${reply || editing ? html`<div class="composerNote">
      <${Icon} name=${editing ? 'edit' : 'reply'} size=${14} />
      <span>${editing ? 'Изменение сообщения' : html`Ответ <b>${str(reply.label) || str(reply.nickname)}</b>: ${str(reply.body).slice(0, 120)}`}</span>
      <${IconButton} icon="close" label="Отменить" class="small" onClick=${() => { if (editing) change(''); onCancel(); }} />
    </div>` : null}
    <div class="composerRow">
      <${IconButton} icon="clip" label="Прикрепить файлы" disabled=${!canSend} onClick=${() => send('attach')} />
      <textarea ref=${field} class="messageField" rows=${lines} value=${text} disabled=${!canSend} placeholder=${placeholder}
        aria-label="Сообщение" onInput=${e => change(e.currentTarget.value)}
        onKeyDown=${e => {
          if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) { e.preventDefault(); submit(); }
          else if (e.key === 'Escape' && (reply || editing)) { if (editing) change(''); onCancel(); }
        }}
        onPaste=${e => {
          const items = Array.from((e.clipboardData && e.clipboardData.items) || []);
          if (items.some(item => item.kind === 'file')) {
            e.preventDefault();
            send('pasteFiles', { room: str(state.chatRoom) });
          }
        }}></textarea>
      <${IconButton} icon="send" label="Отправить" class="primary" disabled=${!canSend || !text.trim() || tooLong} onClick=${submit} />
    </div>
    ${size > 3500 ? html`<div class=${'counter' + (tooLong ? ' error' : '')}>${size} / 4000 байт</div>` : null}
  </div>`;
}

// Where the view stands: at the end, or at a message and its distance from the top.
function measure(list, view) {
  view.atBottom = list.scrollHeight - list.scrollTop - list.clientHeight < 48;
  view.anchor = null;
  view.topId = '';
  const top = list.getBoundingClientRect().top;
  for (const node of list.querySelectorAll('li.message')) {
    if (node.offsetTop + node.offsetHeight > list.scrollTop) {
      view.anchor = { id: node.dataset.id, offset: node.getBoundingClientRect().top - top };
      view.topId = node.dataset.id;
      break;
    }
  }
}

// Scrolls the list and notes where it stands, so the next scroll event can tell the user's own
// scroll from the page's.
function place(list, view, top) {
  list.scrollTop = top;
  view.top = list.scrollTop;
}

function MessageList({ state, onReply, onEdit, onFullscreen, editingId }) {
  const list = useRef(null);
  const view = useRef({ atBottom: true, top: 0, anchor: null, topId: '', epoch: null, serial: null, target: '', viewport: '',
    read: '', olderAsked: '', newerAsked: '', reportTimer: 0 }).current;
  const latest = useRef(state);
  latest.current = state;
  const [flash, setFlash] = useState('');
  const [away, setAway] = useState(false);
  const messages = arr(state.messages).filter(m => m && typeof m === 'object' && idText(m.id) !== '0');
  const byId = useRef(new Map());
  byId.current = new Map(messages.map(m => [idText(m.id), m]));
  const lookup = useCallback(id => byId.current.get(id), []);
  const me = str(state.name);

  const markRead = () => {
    const s = latest.current;
    const all = arr(s.messages);
    const last = all.length ? idText(obj(all[all.length - 1]).id) : '0';
    if (!view.atBottom || s.latest === false || last === '0' || last === view.read || document.visibilityState !== 'visible') return;
    view.read = last;
    send('chatRead', { through: last });
  };

  const reportViewport = () => {
    clearTimeout(view.reportTimer);
    view.reportTimer = setTimeout(() => {
      if (view.topId && view.topId !== view.viewport) {
        view.viewport = view.topId;
        send('chatViewport', { id: view.topId });
      }
    }, 300);
  };

  const scrolled = () => {
    const el = list.current;
    if (!el) return;
    const held = view.atBottom;
    const before = view.top;
    measure(el, view);
    view.top = el.scrollTop;
    // A scroll event reports the view as it stands when the event is sent, a frame after the
    // scroll: content grown or a list shrunk since is not the user moving away. Only a scroll
    // upwards leaves the end.
    if (held && !view.atBottom && el.scrollTop >= before && latest.current.latest !== false) {
      view.atBottom = true;
      place(el, view, el.scrollHeight);
    }
    setAway(!view.atBottom);
    const s = latest.current;
    const all = arr(s.messages);
    const first = all.length ? idText(obj(all[0]).id) : '';
    const last = all.length ? idText(obj(all[all.length - 1]).id) : '';
    if (el.scrollTop < 120 && s.older === true && s.historyLoading !== true && first && first !== view.olderAsked) {
      view.olderAsked = first;
      send('older');
    }
    if (view.atBottom && s.latest === false && s.historyLoading !== true && last && last !== view.newerAsked) {
      view.newerAsked = last;
      send('newer');
    }
    markRead();
    reportViewport();
  };

  const jump = useCallback(id => {
    const el = list.current;
    const node = el && el.querySelector(`li.message[data-id="${idText(id)}"]`);
    if (!node) return false;
    place(el, view, Math.max(0, node.offsetTop - (el.clientHeight - node.offsetHeight) / 2));
    setFlash(idText(id));
    setTimeout(() => setFlash(current => (current === idText(id) ? '' : current)), 1600);
    measure(el, view);
    return true;
  }, []);

  useLayoutEffect(() => {
    const el = list.current;
    if (!el) return;
    const epoch = str(state.chatEpoch);
    if (epoch !== view.epoch) {
      // Another room, or the history was laid anew: start at the end.
      view.epoch = epoch;
      view.olderAsked = view.newerAsked = view.read = view.viewport = '';
      view.atBottom = true;
      place(el, view, el.scrollHeight);
    } else if (view.atBottom && state.latest !== false) {
      place(el, view, el.scrollHeight);
    } else if (view.anchor) {
      // Older messages put in front, or rows changed above: the message being read stays put.
      const node = el.querySelector(`li.message[data-id="${view.anchor.id}"]`);
      if (node) {
        const moved = node.getBoundingClientRect().top - el.getBoundingClientRect().top - view.anchor.offset;
        if (Math.abs(moved) >= 0.5) place(el, view, el.scrollTop + moved);
      }
    }
    const serial = str(state.scrollSerial);
    if (serial !== view.serial) {
      view.serial = serial;
      const target = idText(state.scrollTarget);
      view.target = target !== '0' ? target : '';
    }
    if (view.target && jump(view.target)) view.target = '';
  }, [state.messages, state.chatEpoch, state.scrollSerial, state.scrollTarget, state.latest]);

  useEffect(() => { markRead(); }, [state.messages, state.latest]);

  // A picture or a video takes its height only once it has loaded, and the transfer bar takes
  // room from the list: a view at the end stays there.
  useEffect(() => {
    const el = list.current;
    if (!el) return undefined;
    const grown = () => { if (view.atBottom && latest.current.latest !== false) place(el, view, el.scrollHeight); };
    el.addEventListener('load', grown, true);
    el.addEventListener('loadedmetadata', grown, true);
    // Only a real change of the list's height counts: the observer's first report comes a frame
    // after it starts, when the view may already have been scrolled away from the end.
    let height = el.clientHeight;
    const resize = () => { if (el.clientHeight !== height) { height = el.clientHeight; grown(); } };
    const resized = typeof ResizeObserver === 'function' ? new ResizeObserver(resize) : null;
    if (resized) resized.observe(el);
    return () => {
      el.removeEventListener('load', grown, true);
      el.removeEventListener('loadedmetadata', grown, true);
      if (resized) resized.disconnect();
    };
  }, []);

  const firstUnread = idText(state.firstUnread);
  const canReply = bool(state.canReply);
  const canDelete = bool(state.canDeleteMessages);
  const canEdit = bool(state.canSend) && canDelete;
  let previous = null;
  return html`<div class="messageArea">
    ${firstUnread !== '0' ? html`<button type="button" class="unreadBar" onClick=${() => send('unread')}>
      Есть непрочитанные сообщения — перейти</button>` : null}
    <ol class="messages" ref=${list} onScroll=${scrolled} aria-label="Сообщения">
      <li class="historyTop">
        ${bool(state.historyLoading) ? html`<span class="muted">Загрузка…</span>`
          : bool(state.older) ? html`<button type="button" class="small" onClick=${() => send('older')}>Показать более ранние сообщения</button>`
          : messages.length ? html`<span class="muted">Начало истории</span>` : null}
      </li>
      ${!messages.length ? html`<li class="emptyChat muted">${bool(state.historyReady) ? 'Здесь пока нет сообщений' : 'Чат загружается…'}</li>` : null}
      ${messages.map(m => {
        const id = idText(m.id);
        const compact = previous !== null && str(previous.nickname) === str(m.nickname) && !m.reply && id !== firstUnread
          && Math.abs(num(m.created_at) - num(previous.created_at)) < GroupGapMs;
        previous = m;
        return html`<${Message} key=${id} message=${m} compact=${compact} mine=${!!me && str(m.nickname) === me}
          canReply=${canReply} canDelete=${canDelete} canEdit=${canEdit && editingId !== id} unreadMark=${id === firstUnread}
          lookup=${lookup} onReply=${onReply} onEdit=${onEdit} onJump=${jump} onFullscreen=${onFullscreen} flash=${flash === id} />`;
      })}
      ${state.latest === false ? html`<li class="historyBottom">
        <button type="button" class="small" onClick=${() => send('newer')}>Показать более новые</button>
        <button type="button" class="small" onClick=${() => send('chatLatest')}>К последним</button>
      </li>` : null}
    </ol>
    ${away ? html`<button type="button" class="toLatest" title="К последним сообщениям" aria-label="К последним сообщениям"
      onClick=${() => {
        if (latest.current.latest === false) { send('chatLatest'); return; }
        place(list.current, view, list.current.scrollHeight);
      }}><${Icon} name="arrowDown" /></button>` : null}
  </div>`;
}

// The page's own fullscreen for a chat video: the main window goes full screen with it.
function MediaFullscreen({ media, onClose }) {
  const video = useRef(null);
  useEffect(() => {
    send('mediaFullscreen', { enabled: true });
    const v = video.current;
    if (v) v.addEventListener('loadedmetadata', () => { v.currentTime = num(media.position); v.play().catch(() => {}); }, { once: true });
  }, []);
  const leave = () => { send('mediaFullscreen', { enabled: false }); onClose(); };
  useEscape(leave);
  return html`<div class="mediaFull">
    <div class="stageBar"><span class="stageTitle">${media.name}</span><span class="spacer"></span>
      <${IconButton} icon="exitFullscreen" label="Выйти из полноэкранного режима" onClick=${leave} /></div>
    <video ref=${video} src=${media.url} controls autoplay></video>
  </div>`;
}

export function Chat({ state }) {
  const [reply, setReply] = useState(null);
  const [editing, setEditing] = useState(null);
  const [full, setFull] = useState(null);
  const pendingEdit = useRef(null);
  const room = str(state.chatRoom);
  const me = str(state.name);
  useEffect(() => { setReply(null); setEditing(null); }, [room, str(state.chatEpoch)]);

  // An edit is a new message in place of the old one: the old one is deleted only once the new
  // text has arrived, so a refused send loses nothing.
  useEffect(() => {
    const edit = pendingEdit.current;
    if (!edit || edit.room !== room) return;
    const arrived = arr(state.messages).some(m => str(m.nickname) === me && str(m.body) === edit.text && compareIds(m.id, edit.id) > 0);
    if (arrived) {
      pendingEdit.current = null;
      if (bool(state.canDeleteMessages)) send('deleteMessage', { id: edit.id });
    }
  }, [state.messages]);

  const onReply = useCallback(m => { setEditing(null); setReply(m); }, []);
  const onEdit = useCallback(m => { setReply(null); setEditing(m); }, []);
  const previewing = room && room !== str(state.room);
  return html`<section class="chat" aria-label="Чат">
    <header class="chatHead">
      <span class="chatTitle"><span class="roomHash">#</span>${str(state.chatRoomName) || 'Чат'}</span>
      ${previewing ? html`<span class="previewBadge">Просмотр</span>
        <button type="button" class="small" onClick=${() => send('previewChannel', { id: str(state.room) })}>Вернуться к своей комнате</button>` : null}
    </header>
    <${MessageList} state=${state} onReply=${onReply} onEdit=${onEdit} onFullscreen=${setFull}
      editingId=${editing ? idText(editing.id) : ''} />
    <${TransferBar} transfer=${state.transfer} />
    <${Composer} key=${room} state=${state} room=${room} reply=${reply} editing=${editing}
      onCancel=${() => { setReply(null); setEditing(null); }}
      onSent=${text => {
        if (editing) pendingEdit.current = { id: idText(editing.id), text, room };
        setReply(null);
        setEditing(null);
      }} />
    ${full ? html`<${MediaFullscreen} media=${full} onClose=${() => setFull(null)} />` : null}
  </section>`;
}
