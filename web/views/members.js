// Who is here: the members of the own room first, then everyone else by room. A click opens a
// member's own settings in place (alias, mute, volume, wake ping, move); a right click asks the
// client for its user menu.
import { html, useCallback, useState, useEffect, memo } from '../lib.js';
import { send } from '../host.js';
import { useStore } from '../store.js';
import { speaking } from '../events.js';
import { str, arr, obj, bool, num, clamp, plural } from '../values.js';
import { Avatar, Icon, Slider, Switch } from './common.js';
import { roomsOf, roomId, roomName } from './rooms.js';

function Marks({ user }) {
  const marks = [];
  if (user.micMuted === true) marks.push(html`<span key="mic" class="mark" title="Микрофон выключен"><${Icon} name="micOff" size=${14} /></span>`);
  if (user.deafened === true) marks.push(html`<span key="deaf" class="mark" title="Звук выключен"><${Icon} name="headphonesOff" size=${14} /></span>`);
  if (user.localMuted === true) marks.push(html`<span key="local" class="mark local" title="Заглушён для вас"><${Icon} name="mute" size=${14} /></span>`);
  const volume = num(user.volume, 100);
  if (volume !== 100 && user.localMuted !== true) marks.push(html`<span key="vol" class="mark volume" title="Громкость для вас">${volume}%</span>`);
  if (user.streaming === true) marks.push(html`<span key="live" class="live" title="Показывает экран">В ЭФИРЕ</span>`);
  return marks;
}

function MemberSettings({ user, self, state }) {
  const name = str(user.name);
  const [alias, setAlias] = useState(str(user.alias));
  const [target, setTarget] = useState('');
  useEffect(() => setAlias(str(user.alias)), [user.alias]);
  const rooms = roomsOf(state).filter(r => roomId(r) !== str(user.room));
  const saveAlias = e => { e.preventDefault(); send('memberAlias', { name, alias }); };
  return html`<div class="memberSettings">
    ${self ? null : html`
      <form class="aliasRow" onSubmit=${saveAlias}>
        <input value=${alias} maxlength="32" placeholder="Псевдоним (видите только вы)" aria-label="Псевдоним"
          onInput=${e => setAlias(e.currentTarget.value)} />
        <button type="submit" class="small">Сохранить</button>
      </form>
      <${Switch} label="Заглушить для меня" checked=${user.localMuted === true}
        onChange=${muted => send('memberMute', { name, muted })} />
      <${Slider} label="Громкость" min=${0} max=${200} value=${clamp(num(user.volume, 100), 0, 200)} unit="%"
        disabled=${user.localMuted === true} onChange=${value => send('memberVolume', { name, value })} />`}
    <div class="memberActions">
      ${!self && bool(state.canPing) ? html`<button type="button" class="small" onClick=${() => send('pingUser', { name })}>
        <${Icon} name="bell" size=${14} /> Позвать</button>` : null}
      ${!self && user.streaming === true ? html`<button type="button" class="small" onClick=${() => send('watch', { name })}>
        <${Icon} name="eye" size=${14} /> Смотреть экран</button>` : null}
    </div>
    ${rooms.length ? html`<div class="moveRow">
      <label class="moveLabel"><span class="fieldName">Комната</span>
        <select value=${target} onChange=${e => setTarget(e.currentTarget.value)}>
          <option value="">Переместить в…</option>
          ${rooms.map(r => html`<option key=${roomId(r)} value=${roomId(r)}>${roomName(r)}</option>`)}
        </select></label>
      <button type="button" class="small" disabled=${!target}
        onClick=${() => { send('moveUser', { name, room: target }); setTarget(''); }}>Переместить</button>
    </div>` : null}
  </div>`;
}

const Member = memo(function Member({ user, self, open, talking, state, onToggle }) {
  const name = str(user.name);
  const label = str(user.label) || name;
  return html`<li class=${'member' + (open ? ' open' : '') + (talking ? ' speaking' : '') + (self ? ' self' : '')} data-name=${name}>
    <button type="button" class="memberRow" aria-expanded=${open} onClick=${() => onToggle(name)}
      onContextMenu=${e => { e.preventDefault(); send('userMenu', { name }); }}>
      <${Avatar} name=${name} size=${30} />
      <span class="memberName" title=${label !== name ? name : ''}>${label}</span>
      <span class="marks"><${Marks} user=${user} /></span>
    </button>
    ${open ? html`<${MemberSettings} user=${user} self=${self} state=${state} />` : null}
  </li>`;
});

export function MemberList({ state }) {
  const [open, setOpen] = useState('');
  const heard = useStore(speaking);
  const users = arr(state.users).map(obj).filter(u => str(u.name));
  const me = str(state.name);
  const here = users.filter(u => str(u.room) === str(state.room));
  const names = new Map(roomsOf(state).map(r => [roomId(r), roomName(r)]));
  const elsewhere = new Map();
  for (const u of users) {
    if (str(u.room) === str(state.room)) continue;
    const room = str(u.room);
    if (!elsewhere.has(room)) elsewhere.set(room, []);
    elsewhere.get(room).push(u);
  }
  const toggle = useCallback(name => setOpen(current => (current === name ? '' : name)), []);
  // Only what a member's row shows goes to it, so one member's change redraws one row.
  const small = { rooms: state.rooms, room: state.room, canPing: state.canPing };
  const row = u => html`<${Member} key=${str(u.name)} user=${u} self=${str(u.name) === me} open=${open === str(u.name)}
    talking=${heard.has(str(u.name))} state=${open === str(u.name) ? small : null} onToggle=${toggle} />`;
  return html`<section class="members" aria-label="Участники">
    <h2>В комнате — ${here.length}</h2>
    ${here.length ? html`<ul>${here.map(row)}</ul>` : html`<p class="muted empty">Комната свободна</p>`}
    ${[...elsewhere].map(([room, list]) => html`<div key=${'room:' + room} class="elsewhere">
      <h3>${names.get(room) || room || 'Без комнаты'} · ${list.length} ${plural(list.length, 'участник', 'участника', 'участников')}</h3>
      <ul>${list.map(row)}</ul>
    </div>`)}
  </section>`;
}
