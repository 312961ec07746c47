// One chat message: author, time, text with its links, the message it answers, its file, and the
// actions on it (reply, edit, copy, delete).
import { html, useRef, useState, memo } from '../lib.js';
import { send } from '../host.js';
import { useStore } from '../store.js';
import { media } from '../events.js';
import { str, obj, bool, num, idText, when, fullDate, bytes, linkParts, loopbackUrl } from '../values.js';
import { Avatar, Icon, IconButton } from './common.js';

export function Body({ text }) {
  return linkParts(text).map((part, i) => part.url
    ? html`<button type="button" key=${i} class="link" title=${part.url}
        onClick=${() => send('link', { url: part.url })}>${part.text}</button>`
    : part.text);
}

const videoName = /\.(mp4|m4v|webm|mkv|mov|ogv)$/i;
const audioName = /\.(mp3|ogg|oga|opus|wav|flac|m4a|aac)$/i;
const imageName = /\.(png|jpe?g|gif|webp|bmp)$/i;
const MaxInlineImage = 10485760;

function Attachment({ id, attachment, onFullscreen }) {
  const pictures = useStore(media);
  const player = useRef(null);
  const a = obj(attachment);
  const name = str(a.name) || 'файл';
  const expired = bool(a.expired);
  const url = loopbackUrl(a.url);
  // An image shows inline, loaded through the loopback media server's picture address, which
  // serves only a picture whose own header names a size within the limit (or a picture the
  // client checked and sent itself); one that fails to load leaves the file row alone.
  const [broken, setBroken] = useState('');
  const inline = imageName.test(name) && num(a.size) <= MaxInlineImage ? loopbackUrl(a.picture) : '';
  const picture = pictures.get(str(a.id)) || inline;
  const playable = !expired && url && (videoName.test(name) ? 'video' : audioName.test(name) ? 'audio' : '');
  const position = () => (player.current ? player.current.currentTime : 0);
  return html`<div class=${'attachment' + (expired ? ' expired' : '')}>
    ${picture && !expired && broken !== picture ? html`<button type="button" class="picture" title="Открыть" onClick=${() => send('file', { id })}>
      <img src=${picture} alt=${name} draggable="false" loading="lazy" onError=${() => setBroken(picture)} /></button>` : null}
    ${playable === 'video' ? html`<video ref=${player} class="inlineVideo" src=${url} controls preload="metadata"></video>` : null}
    ${playable === 'audio' ? html`<audio ref=${player} src=${url} controls preload="metadata"></audio>` : null}
    <div class="fileRow">
      <${Icon} name="clip" size=${16} />
      <span class="fileName" title=${name}>${name}</span>
      <span class="fileSize">${bytes(a.size)}</span>
      ${expired ? html`<span class="muted">срок хранения истёк</span>` : html`
        <${IconButton} icon="play" label="Открыть" class="small" onClick=${() => send('file', { id })} />
        <${IconButton} icon="download" label="Скачать" class="small" onClick=${() => send('downloadFile', { id })} />
        <${IconButton} icon="folder" label="Показать в папке" class="small" onClick=${() => send('reveal', { id })} />
        ${playable === 'video' ? html`
          <${IconButton} icon="popout" label="Открыть в окне" class="small"
            onClick=${() => { const at = position(); if (player.current) player.current.pause(); send('mediaPopout', { id, position: at }); }} />
          <${IconButton} icon="fullscreen" label="Во весь экран" class="small"
            onClick=${() => { const at = position(); if (player.current) player.current.pause(); onFullscreen({ url, name, position: at }); }} />` : null}`}
    </div>
  </div>`;
}

function Reply({ reply, lookup, onJump }) {
  const r = obj(reply);
  const id = idText(r.id);
  if (bool(r.deleted)) return html`<div class="replyQuote deleted">Сообщение удалено</div>`;
  const original = lookup(id);
  const who = str(r.nickname) || (original ? str(original.label) || str(original.nickname) : '');
  const text = str(r.body) || (original ? str(original.body) : '');
  return html`<button type="button" class="replyQuote" onClick=${() => onJump(id)} title="Перейти к сообщению">
    <${Icon} name="reply" size=${12} />
    ${who ? html`<b>${who}</b>` : null}
    <span>${text ? text.slice(0, 160) : 'Сообщение'}</span>
  </button>`;
}

export const Message = memo(function Message({ message, compact, mine, canReply, canDelete, canEdit, unreadMark,
  lookup, onReply, onEdit, onJump, onFullscreen, flash }) {
  const [confirm, setConfirm] = useState(false);
  const m = message;
  const id = idText(m.id);
  const name = str(m.nickname);
  const label = str(m.label) || name;
  const body = str(m.body);
  return html`<li class=${'message' + (compact ? ' compact' : '') + (mine ? ' mine' : '') + (flash ? ' flash' : '')} data-id=${id}>
    ${unreadMark ? html`<div class="unreadMark"><span>Новые сообщения</span></div>` : null}
    ${compact ? null : html`<${Avatar} name=${name} size=${36} />`}
    <div class="messageMain">
      ${compact ? null : html`<div class="messageHead">
        <span class="author" title=${label !== name ? name : ''}>${label}</span>
        <time title=${fullDate(m.created_at)}>${when(m.created_at)}</time>
      </div>`}
      ${m.reply && typeof m.reply === 'object' ? html`<${Reply} reply=${m.reply} lookup=${lookup} onJump=${onJump} />` : null}
      ${body ? html`<div class="body"><${Body} text=${body} /></div>` : null}
      ${m.attachment && typeof m.attachment === 'object' ? html`<${Attachment} id=${id} attachment=${m.attachment} onFullscreen=${onFullscreen} />` : null}
    </div>
    <div class=${'messageTools' + (confirm ? ' shown' : '')}>
      ${confirm ? html`<span>Удалить сообщение?</span>
        <button type="button" class="small danger" onClick=${() => { setConfirm(false); send('deleteMessage', { id }); }}>Удалить</button>
        <button type="button" class="small" onClick=${() => setConfirm(false)}>Нет</button>` : html`
        ${canReply ? html`<${IconButton} icon="reply" label="Ответить" class="small" onClick=${() => onReply(m)} />` : null}
        ${canEdit && mine && body ? html`<${IconButton} icon="edit" label="Изменить" class="small" onClick=${() => onEdit(m)} />` : null}
        ${body ? html`<${IconButton} icon="copy" label="Копировать текст" class="small" onClick=${() => send('copy', { id })} />` : null}
        ${canDelete ? html`<${IconButton} icon="trash" label="Удалить" class="small" onClick=${() => setConfirm(true)} />` : null}`}
    </div>
  </li>`;
});
