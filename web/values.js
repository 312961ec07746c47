// Reading what the native side sends. Nothing in a message is trusted to have its type: every
// reader gives a safe value of the expected type, so a malformed message shows less, never fails.

export const str = v => (typeof v === 'string' ? v : '');
export const arr = v => (Array.isArray(v) ? v : []);
export const obj = v => (v !== null && typeof v === 'object' && !Array.isArray(v) ? v : {});
export const bool = v => v === true;
export const num = (v, fallback = 0) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
// 64-bit ids and counters travel as decimal text; anything else reads as "0".
export const idText = v => (typeof v === 'string' && /^-?\d{1,19}$/.test(v) ? v.replace(/^(-?)0+(?=\d)/, '$1') : '0');
export const clamp = (v, low, high) => Math.min(high, Math.max(low, v));

// Compares decimal ids of any length without losing digits.
export function compareIds(a, b) {
  const x = BigInt(idText(a));
  const y = BigInt(idText(b));
  return x < y ? -1 : x > y ? 1 : 0;
}

// The new value with every part that equals the previous one replaced by the previous one, so
// unchanged parts keep their identity and their views are skipped. Array entries with an "id"
// (or else a "name") are matched by it, so a page of older messages put in front changes nothing
// of those already shown. Keys named __proto__ are dropped.
export function share(prev, next) {
  if (prev === next || next === null || typeof next !== 'object') return next;
  if (prev === null || typeof prev !== 'object' || Array.isArray(prev) !== Array.isArray(next)) return copy(next);
  if (Array.isArray(next)) {
    const byKey = new Map();
    for (const item of prev) {
      const key = entryKey(item);
      if (key !== null && !byKey.has(key)) byKey.set(key, item);
    }
    let same = prev.length === next.length;
    const out = new Array(next.length);
    for (let i = 0; i < next.length; i++) {
      const key = entryKey(next[i]);
      const before = key !== null ? byKey.get(key) : i < prev.length ? prev[i] : undefined;
      out[i] = before === undefined ? copy(next[i]) : share(before, next[i]);
      if (out[i] !== prev[i]) same = false;
    }
    return same ? prev : out;
  }
  const out = {};
  let count = 0;
  let same = true;
  for (const key of Object.keys(next)) {
    if (key === '__proto__') continue;
    count++;
    const had = Object.prototype.hasOwnProperty.call(prev, key);
    const value = had ? share(prev[key], next[key]) : copy(next[key]);
    out[key] = value;
    if (!had || value !== prev[key]) same = false;
  }
  if (same && count !== Object.keys(prev).length) same = false;
  return same ? prev : out;
}

function copy(value) {
  if (value === null || typeof value !== 'object') return value;
  if (Array.isArray(value)) return value.map(copy);
  const out = {};
  for (const key of Object.keys(value)) if (key !== '__proto__') out[key] = copy(value[key]);
  return out;
}

function entryKey(item) {
  if (item === null || typeof item !== 'object' || Array.isArray(item)) return null;
  if (typeof item.id === 'string') return 'i' + item.id;
  if (typeof item.name === 'string') return 'n' + item.name;
  return null;
}

// Pictures only from data URLs of raster images the native side made.
export function imageData(v) {
  return typeof v === 'string' && /^data:image\/(png|jpeg|gif|webp|bmp);base64,[A-Za-z0-9+/]+=*$/.test(v) ? v : '';
}

// Chat media is served by the client's loopback server; nothing else is loaded.
export function loopbackUrl(v) {
  if (typeof v !== 'string' || v.length > 2048) return '';
  try {
    const url = new URL(v);
    return url.protocol === 'http:' && url.hostname === '127.0.0.1' && !url.username && !url.password ? url.href : '';
  } catch (e) {
    return '';
  }
}

// Text split into plain runs and web links; links are shown as text and opened by the client.
export function linkParts(text) {
  const parts = [];
  const pattern = /\bhttps?:\/\/[^\s<>"'\u2028\u2029\u202a-\u202e\u2066-\u2069]+/gi;
  let at = 0;
  for (const match of text.matchAll(pattern)) {
    let url = match[0].replace(/[.,;:!?)\]}»]+$/, '');
    if (!url) continue;
    if (match.index > at) parts.push({ text: text.slice(at, match.index) });
    parts.push({ text: url, url });
    at = match.index + url.length;
  }
  if (at < text.length) parts.push({ text: text.slice(at) });
  return parts;
}

// Nicknames: 1 to 32 UTF-16 units, no white space, no control or other invisible characters.
export function nicknameProblem(name) {
  const trimmed = name.trim();
  if (!trimmed.length || trimmed.length > 32 || /[\s\p{C}]/u.test(trimmed))
    return 'Никнейм: 1–32 символа без пробелов и управляющих знаков';
  return '';
}

export function utf8Length(text) {
  let bytes = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) bytes += 1;
    else if (c < 0x800) bytes += 2;
    else if (c >= 0xd800 && c < 0xdc00 && i + 1 < text.length && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) { bytes += 4; i++; }
    else bytes += 3;
  }
  return bytes;
}

const dayFormat = new Intl.DateTimeFormat('ru-RU', { day: 'numeric', month: 'long' });
const yearDayFormat = new Intl.DateTimeFormat('ru-RU', { day: 'numeric', month: 'long', year: 'numeric' });
const timeFormat = new Intl.DateTimeFormat('ru-RU', { hour: '2-digit', minute: '2-digit' });
const fullFormat = new Intl.DateTimeFormat('ru-RU', { dateStyle: 'long', timeStyle: 'short' });

export function when(ms) {
  const d = new Date(num(ms, NaN));
  if (Number.isNaN(d.getTime())) return '';
  const today = new Date();
  if (d.toDateString() === today.toDateString()) return timeFormat.format(d);
  // A day of another year names its year: "14 ноября" alone would read as this year's.
  const day = d.getFullYear() === today.getFullYear() ? dayFormat : yearDayFormat;
  return `${day.format(d)}, ${timeFormat.format(d)}`;
}

export function fullDate(ms) {
  const d = new Date(num(ms, NaN));
  return Number.isNaN(d.getTime()) ? '' : fullFormat.format(d);
}

export function duration(ms) {
  const s = Math.max(0, Math.floor(num(ms) / 1000));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = String(s % 60).padStart(2, '0');
  return h ? `${h}:${String(m).padStart(2, '0')}:${r}` : `${m}:${r}`;
}

export function bytes(n) {
  const v = Math.max(0, num(n));
  if (v >= 1073741824) return `${(v / 1073741824).toFixed(1)} ГБ`;
  if (v >= 1048576) return `${(v / 1048576).toFixed(1)} МБ`;
  if (v >= 1024) return `${Math.round(v / 1024)} КБ`;
  return `${v} Б`;
}

// "1 участник", "2 участника", "5 участников".
export function plural(n, one, few, many) {
  const m10 = n % 10;
  const m100 = n % 100;
  if (m10 === 1 && m100 !== 11) return one;
  if (m10 >= 2 && m10 <= 4 && (m100 < 12 || m100 > 14)) return few;
  return many;
}
