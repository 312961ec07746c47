// The whole page for one of its three uses: the main window, a stream's viewer window, or a chat
// file's popout window.
import { html, memo, useCallback, useState } from '../lib.js';
import { useStore } from '../store.js';
import { mode, popout } from '../events.js';
import { str, bool } from '../values.js';
import { TitleBar, ResizeEdges } from './titlebar.js';
import { RoomRail } from './rooms.js';
import { MemberList } from './members.js';
import { Chat } from './chat.js';
import { FilePlayer } from './player.js';
import { MusicPanel } from './music.js';
import { VoiceBar } from './voicebar.js';
import { Welcome } from './welcome.js';
import { Notices } from './notices.js';
import { Settings } from './settings.js';
import { Profile } from './profile.js';
import { Streams } from './streams.js';
import { Stage } from './stage.js';
import { Popout } from './popout.js';
import { ShareDialog } from './share.js';

// Each part of the window gets only the keys of the state it shows, one property each: a state
// that changed elsewhere passes it by.
function part(view, keys) {
  const Part = memo(props => view(Object.assign({ state: props }, props.extra)));
  return (state, extra) => {
    const props = { extra };
    for (const key of keys) props[key] = state[key];
    return html`<${Part} ...${props} />`;
  };
}
const titleBar = part(TitleBar, ['maximized', 'roomName', 'update']);
const roomRail = part(RoomRail, ['rooms', 'users', 'room', 'chatRoom', 'channelHistoryAvailable']);
const voiceBar = part(VoiceBar, ['connected', 'connecting', 'reconnecting', 'name', 'displayName', 'room', 'roomName', 'micMuted', 'deafened', 'sharing']);
const streams = part(Streams, ['streams']);
const memberList = part(MemberList, ['users', 'room', 'rooms', 'name', 'canPing']);
const MusicPart = memo(MusicPanel);

function Main({ state, inline }) {
  const [dialog, setDialog] = useState('');
  const close = useCallback(() => setDialog(''), []);
  const [bar] = useState(() => ({
    onSettings: () => setDialog('settings'), onProfile: () => setDialog('profile'), onShare: () => setDialog('share'),
  }));
  const [tiles] = useState(() => ({ onSettings: () => setDialog('share') }));
  // Settings that could not be loaded are no first start: the notice says what happened instead.
  const firstStart = !bool(state.connected) && !bool(state.connecting) && !str(state.displayName).trim() && !str(state.name).trim()
    && !bool(state.settingsProblem);
  return html`<div class=${'app' + (inline ? ' hidden' : '')}>
    ${titleBar(state)}
    <div class="body">
      <div class="left">
        ${roomRail(state)}
        ${voiceBar(state, bar)}
      </div>
      <main class="centre">
        ${streams(state, tiles)}
        <${FilePlayer} />
        <${Chat} state=${state} />
      </main>
      <aside class="right">
        <${MusicPart} music=${state.music} me=${str(state.name)} connected=${bool(state.connected)}
          reconnecting=${bool(state.reconnecting)} />
        ${memberList(state)}
      </aside>
    </div>
    ${firstStart ? html`<${Welcome} state=${state} />` : null}
    ${dialog === 'settings' ? html`<${Settings} state=${state} onClose=${close} />` : null}
    ${dialog === 'profile' ? html`<${Profile} state=${state} onClose=${close} />` : null}
    ${dialog === 'share' ? html`<${ShareDialog} state=${state} onClose=${close} />` : null}
  </div>`;
}

function Content({ state, m, media }) {
  if (m.kind === 'popout' && media) return html`<${Popout} media=${media} />`;
  if (m.kind === 'viewer') return html`<${Stage} name=${m.name} state=${state} viewer=${true} />`;
  return html`
    ${state ? html`<${Main} state=${state} inline=${!!m.inline} />` : html`<div class="loading">Загрузка Quorlane…</div>`}
    ${m.inline ? html`<${Stage} name=${m.inline} state=${state} viewer=${false} />` : null}`;
}

// The notices take a band of their own below the rest: whatever is over the page (a dialog, the
// stage) is laid out above that band, so a notice never lies over a control.
export function App({ state }) {
  const m = useStore(mode);
  const media = useStore(popout);
  const frameless = m.kind === 'main' && !m.inline && state && !bool(state.maximized);
  return html`<div class="page">
    <div class="pageMain"><${Content} state=${state} m=${m} media=${media} /></div>
    <${Notices} />
    ${frameless ? html`<${ResizeEdges} />` : null}
  </div>`;
}
