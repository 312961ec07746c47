// Small pieces shared by the views: icons, avatars, sliders, switches and dialogs.
import { html, h, useLayoutEffect, useRef, useState } from '../lib.js';
import { useStore } from '../store.js';
import { avatars } from '../events.js';

// Line icons drawn on a 24 x 24 grid.
const paths = {
  mic: 'M12 3a3 3 0 0 1 3 3v6a3 3 0 0 1-6 0V6a3 3 0 0 1 3-3zM5 11a7 7 0 0 0 14 0M12 18v3',
  micOff: 'M12 3a3 3 0 0 1 3 3v6a3 3 0 0 1-6 0V6a3 3 0 0 1 3-3zM5 11a7 7 0 0 0 14 0M12 18v3M3 3l18 18',
  headphones: 'M4 15v-3a8 8 0 0 1 16 0v3M4 15h3v5H4zM17 15h3v5h-3z',
  headphonesOff: 'M4 15v-3a8 8 0 0 1 16 0v3M4 15h3v5H4zM17 15h3v5h-3zM3 3l18 18',
  hangup: 'M3 14c5-5 13-5 18 0l-2 3-4-1v-3a9 9 0 0 0-6 0v3l-4 1z',
  gear: 'M12 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6zM12 2v3M12 19v3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M2 12h3M19 12h3M4.9 19.1L7 17M17 7l2.1-2.1',
  screen: 'M3 4h18v12H3zM8 20h8M12 16v4',
  minimize: 'M5 12h14',
  maximize: 'M5 5h14v14H5z',
  restore: 'M8 8h11v11H8zM5 16V5h11',
  close: 'M6 6l12 12M18 6L6 18',
  send: 'M4 12l16-8-6 16-2-6z',
  clip: 'M20 11l-8 8a5 5 0 0 1-7-7l9-9a3.5 3.5 0 0 1 5 5l-9 9a2 2 0 0 1-3-3l8-8',
  reply: 'M10 7L4 12l6 5M4 12h10a6 6 0 0 1 6 6',
  copy: 'M9 9h11v11H9zM5 15H4V4h11v1',
  trash: 'M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13',
  edit: 'M4 20h4L19 9l-4-4L4 16zM14 6l4 4',
  download: 'M12 4v11M7 10l5 5 5-5M5 20h14',
  folder: 'M3 6h6l2 2h10v11H3z',
  play: 'M7 4l13 8-13 8z',
  pause: 'M7 4h4v16H7zM14 4h4v16h-4z',
  prev: 'M6 5v14M19 5L9 12l10 7z',
  next: 'M18 5v14M5 5l10 7-10 7z',
  volume: 'M4 9h4l5-4v14l-5-4H4zM16 9a4 4 0 0 1 0 6M18.5 6.5a8 8 0 0 1 0 11',
  mute: 'M4 9h4l5-4v14l-5-4H4zM16 9l5 6M21 9l-5 6',
  fullscreen: 'M4 9V4h5M15 4h5v5M20 15v5h-5M9 20H4v-5',
  exitFullscreen: 'M9 4v5H4M20 9h-5V4M15 20v-5h5M4 15h5v5',
  popout: 'M14 4h6v6M20 4l-9 9M18 14v6H4V6h6',
  music: 'M9 18V5l11-2v13M9 18a3 3 0 1 1-3-3 3 3 0 0 1 3 3zM20 16a3 3 0 1 1-3-3 3 3 0 0 1 3 3z',
  bell: 'M6 16V11a6 6 0 0 1 12 0v5l2 2H4zM10 21h4',
  history: 'M3 12a9 9 0 1 0 3-6.7L3 8M3 3v5h5M12 7v5l3 3',
  plus: 'M12 5v14M5 12h14',
  menu: 'M5 12h.01M12 12h.01M19 12h.01',
  chat: 'M4 5h16v11H9l-5 4z',
  eye: 'M2 12s4-7 10-7 10 7 10 7-4 7-10 7S2 12 2 12zM12 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6z',
  stop: 'M6 6h12v12H6z',
  arrowDown: 'M12 5v14M6 13l6 6 6-6',
  user: 'M12 12a4 4 0 1 0 0-8 4 4 0 0 0 0 8zM4 21a8 8 0 0 1 16 0',
};

export function Icon({ name, size = 18 }) {
  return h('svg', { class: 'icon', width: size, height: size, viewBox: '0 0 24 24', 'aria-hidden': 'true' },
    h('path', { d: paths[name] || '' }));
}

// A button that shows an icon, with its meaning as tool tip and accessible name.
export function IconButton({ icon, label, onClick, class: className = '', disabled, active, danger, ...rest }) {
  const classes = ['iconButton', className, active ? 'active' : '', danger ? 'danger' : ''].filter(Boolean).join(' ');
  return html`<button type="button" class=${classes} title=${label} aria-label=${label} disabled=${disabled}
    onClick=${onClick} ...${rest}><${Icon} name=${icon} /></button>`;
}

const hues = [210, 260, 330, 20, 140, 180, 45, 290];
function hueOf(name) {
  let sum = 0;
  for (const c of name) sum = (sum * 31 + c.codePointAt(0)) >>> 0;
  return hues[sum % hues.length];
}

// The user's avatar from the last "avatar" message, else the first letter on a colour of its own.
export function Avatar({ name, size = 32, image }) {
  const known = useStore(avatars);
  const picture = image !== undefined ? image : known.get(name);
  const style = { width: `${size}px`, height: `${size}px`, fontSize: `${Math.round(size * 0.45)}px` };
  if (picture) return html`<img class="avatar" src=${picture} alt="" style=${style} draggable="false" />`;
  const letter = [...name.trim()][0] || '?';
  return html`<span class="avatar letter" style=${Object.assign({ background: `hsl(${hueOf(name)} 45% 40%)` }, style)}
    aria-hidden="true">${letter.toUpperCase()}</span>`;
}

// A range that shows where it is and reports the value when the user lets go (and, with
// onInput, while it moves).
export function Slider({ min, max, step = 1, value, onChange, onInput, label, unit = '', format, disabled, class: className = '' }) {
  const [moving, setMoving] = useState(null);
  const shown = moving !== null ? moving : value;
  return html`<label class=${'slider ' + className}>
    ${label ? html`<span class="sliderLabel">${label}</span>` : null}
    <input type="range" min=${min} max=${max} step=${step} value=${shown} disabled=${disabled} aria-label=${label}
      onInput=${e => { const v = Number(e.currentTarget.value); setMoving(v); if (onInput) onInput(v); }}
      onChange=${e => { const v = Number(e.currentTarget.value); setMoving(null); if (onChange) onChange(v); }} />
    <span class="sliderValue">${format ? format(shown) : `${shown}${unit}`}</span>
  </label>`;
}

export function Switch({ checked, onChange, label, disabled, hint }) {
  return html`<label class="switch">
    <input type="checkbox" checked=${checked} disabled=${disabled} onChange=${e => onChange(e.currentTarget.checked)} />
    <span class="track" aria-hidden="true"></span>
    <span class="switchText">${label}${hint ? html`<small>${hint}</small>` : null}</span>
  </label>`;
}

export function Select({ value, options, onChange, label, disabled }) {
  return html`<label class="field">
    <span>${label}</span>
    <select value=${value} disabled=${disabled} onChange=${e => onChange(e.currentTarget.value)}>
      ${options.map(o => html`<option key=${o.value} value=${o.value}>${o.label}</option>`)}
    </select>
  </label>`;
}

// Gives the element the focus as soon as it is shown, before any key can go elsewhere.
export function useAutofocus() {
  const ref = useRef(null);
  useLayoutEffect(() => { if (ref.current) ref.current.focus(); }, []);
  return ref;
}

// Escape anywhere in the document while the view is shown.
export function useEscape(handler) {
  const latest = useRef(handler);
  latest.current = handler;
  useLayoutEffect(() => {
    const key = e => { if (e.key === 'Escape') { e.stopPropagation(); latest.current(); } };
    document.addEventListener('keydown', key);
    return () => document.removeEventListener('keydown', key);
  }, []);
}

// While `active`, a menu or a drop-down closes as a native one does: on Escape, on a press of any
// button outside the element `within()` gives, and when the window loses the focus. It listens
// before the page's other handlers, so Escape closes the menu and not the dialog under it.
export function useDismiss(active, within, onClose) {
  const latest = useRef({ within, onClose });
  latest.current = { within, onClose };
  useLayoutEffect(() => {
    if (!active) return undefined;
    const close = () => latest.current.onClose();
    const key = e => {
      if (e.key !== 'Escape') return;
      e.stopPropagation();
      e.preventDefault();
      close();
    };
    const press = e => {
      const box = latest.current.within();
      if (!box || !(e.target instanceof Node) || !box.contains(e.target)) close();
    };
    window.addEventListener('keydown', key, true);
    window.addEventListener('mousedown', press, true);
    window.addEventListener('blur', close);
    return () => {
      window.removeEventListener('keydown', key, true);
      window.removeEventListener('mousedown', press, true);
      window.removeEventListener('blur', close);
    };
  }, [active]);
}

// A dialog over the page: Escape or a click beside it closes it; its first field gets the focus.
export function Modal({ title, onClose, children, class: className = '', footer }) {
  const box = useRef(null);
  useLayoutEffect(() => {
    const root = box.current;
    const field = root && (root.querySelector('[data-autofocus]') || root.querySelector('.modalBody input, .modalBody textarea, .modalBody select')
      || root.querySelector('.modalBody button, .modalFoot button'));
    if (field) field.focus();
  }, []);
  useEscape(onClose);
  return html`<div class="modalBack" onMouseDown=${e => { if (e.target === e.currentTarget) onClose(); }}>
    <div class=${'modal ' + className} role="dialog" aria-label=${title} ref=${box}>
      <header class="modalHead"><h2>${title}</h2>
        <${IconButton} icon="close" label="Закрыть" onClick=${onClose} /></header>
      <div class="modalBody">${children}</div>
      ${footer ? html`<footer class="modalFoot">${footer}</footer>` : null}
    </div>
  </div>`;
}

// A mouse press that moves the window: only the primary button, never on a control.
export function dragStarter(action) {
  return e => {
    if (e.button !== 0 || e.target.closest('button, input, select, textarea, a, [data-nodrag]')) return;
    action();
  };
}
