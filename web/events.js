// What the event messages bring between two page states, one store each. The page state itself
// is drawn straight from its message (quorlane.js).
import { createStore } from './store.js';
import { send } from './host.js';
import { str, arr, obj, bool, num, imageData, loopbackUrl, clamp } from './values.js';

export const notices = createStore([]);       // [{id, text, kind}]
export const speaking = createStore(new Set()); // nicknames heard in the last moments
export const level = createStore({ db: -80, threshold: -45, transmitting: false });
export const avatars = createStore(new Map());  // nickname -> data URL
export const media = createStore(new Map());    // attachment id -> data URL
export const filePlayer = createStore({ open: false });
export const captureSources = createStore(null); // null until the client answered
export const capturePreviews = createStore(new Map()); // window -> data URL ('' = none)
export const voiceMonitor = createStore({ active: false, listening: false });
export const editedAvatar = createStore(null);   // data URL of the avatar being edited, or null
export const overlayGames = createStore(null);
export const channelHistory = createStore(null);
export const mode = createStore({ kind: 'main', name: '', inline: '' });
export const popout = createStore(null);

let noticeId = 0;
// A notice with a slot takes the place of the one before it from the same slot: a source that
// says one thing at a time (the status line) shows its newest. One that stays is neither timed
// out nor pushed out by newer ones: only the user closes it.
export function notify(text, kind = 'info', slot = '', stays = false) {
  if (!text) return;
  const id = ++noticeId;
  notices.update(list => {
    const others = list.filter(n => !slot || n.slot !== slot);
    const passing = others.filter(n => !n.stays).slice(-4);
    return [...others.filter(n => n.stays || passing.includes(n)), { id, text: text.slice(0, 2000), kind, slot, stays }];
  });
  if (!stays) setTimeout(() => dismiss(id), kind === 'ping' ? 12000 : 7000);
}

export function dismiss(id) {
  notices.update(list => list.filter(n => n.id !== id));
}

const speakingUntil = new Map();
let speakingTimer = 0;
function heard(name) {
  speakingUntil.set(name, performance.now() + 350);
  if (!speaking.get().has(name)) speaking.set(new Set([...speaking.get(), name]));
  if (!speakingTimer) speakingTimer = setTimeout(expireSpeaking, 120);
}
function expireSpeaking() {
  speakingTimer = 0;
  const now = performance.now();
  for (const [name, until] of speakingUntil) if (until <= now) speakingUntil.delete(name);
  const still = new Set(speakingUntil.keys());
  if (still.size !== speaking.get().size) speaking.set(still);
  if (speakingUntil.size) speakingTimer = setTimeout(expireSpeaking, 120);
}

let startupSeen = false;

// Capture previews are asked one at a time; the next goes when the last answered.
const previewQueue = [];
let previewInFlight = '';
export function requestPreviews(windows) {
  previewQueue.length = 0;
  previewQueue.push(...windows);
  if (!previewInFlight) nextPreview();
}
function nextPreview() {
  previewInFlight = previewQueue.shift() || '';
  if (previewInFlight) send('capturePreview', { window: previewInFlight });
}
export function cancelPreviews() {
  previewQueue.length = 0;
}

export const handlers = {
  notice: m => notify(str(m.text), 'info', str(m.slot), bool(m.stays)),
  userPing: m => notify(`${str(m.sender) || 'Кто-то'} зовёт вас`, 'ping'),
  speaking: m => { if (str(m.name)) heard(str(m.name)); },
  microphoneLevel: m => level.set({
    db: clamp(num(m.db, -80), -100, 0), threshold: clamp(num(m.threshold, -45), -100, 0), transmitting: bool(m.transmitting),
  }),
  avatar: m => {
    const name = str(m.name);
    const next = new Map(avatars.get());
    const image = imageData(m.image);
    if (image) next.set(name, image); else next.delete(name);
    avatars.set(next);
  },
  media: m => {
    const image = imageData(m.image);
    if (!str(m.id) || !image) return;
    media.set(new Map(media.get()).set(str(m.id), image));
  },
  filePlayer: m => filePlayer.set(m),
  playerMode: m => {
    const name = str(m.name);
    if (m.inline === true) mode.set(Object.assign({}, mode.get(), { inline: name }));
    else if (name) mode.set({ kind: 'viewer', name, inline: '' });
  },
  mediaPopout: m => {
    popout.set({ title: str(m.title), url: loopbackUrl(m.url), picture: loopbackUrl(m.picture), id: m.id, position: m.position });
    mode.set({ kind: 'popout', name: '', inline: '' });
  },
  captureSources: m => captureSources.set(arr(m.sources).filter(s => s && typeof s === 'object').slice(0, 200)),
  capturePreview: m => {
    const window = str(m.window);
    if (window === previewInFlight) nextPreview();
    capturePreviews.set(new Map(capturePreviews.get()).set(window, imageData(m.image)));
  },
  voiceMonitorState: m => voiceMonitor.set({ active: bool(m.active), listening: bool(m.active) && bool(m.listening) }),
  editedAvatar: m => editedAvatar.set(imageData(m.image)),
  overlayGames: m => overlayGames.set(arr(m.games).filter(g => g && typeof g === 'object').slice(0, 200)),
  channelHistory: m => channelHistory.set(obj(m)),
  startup: () => {
    if (startupSeen) return;
    startupSeen = true;
    send('startupSound');
  },
};
