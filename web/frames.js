// The page's end of the video frame channel. Views attach canvases to frame names and say which
// names they show; everything about how pictures arrive stays inside this module:
//   attach(name, canvas, sized) -> detach   draw the frames of `name` into `canvas`; with `sized`
//                                        false its space bounds no frame (see answer)
//   handlers                             the page messages of the channel, by type
//   startReports(shown)                  once a second "displayFps" for each name shown(name) allows
//   statsOf(name)                        what the page displayed of a name
//
// The transport: the client announces a buffer ("videoBuffer", with the address of the view's
// frame socket, which frame-socket.js reads on a worker thread), sends a frame's bytes for that
// buffer over the socket and then tells the page to draw it ("videoFrame"); the page draws it and
// answers exactly one "frameConsumed" per frame, which frees the buffer. The socket's messages are I420 pictures behind a 64-byte header
// (frames-gl.js draws them); the page never writes to the socket. Each answer also tells, in
// device pixels, the largest space the name's canvases take on the page ("areaWidth",
// "areaHeight"), so that the client sends no more pixels than they can show.
import { send } from './host.js';
import { str, num } from './values.js';
import { createRenderer } from './frames-gl.js';

const buffers = new Map();   // name -> Map(buffer id -> buffer)
const byId = new Map();      // buffer id -> buffer (ids are unique within the view)
const canvases = new Map();  // name -> Set of canvases
const stats = new Map();     // name -> counters for "displayFps"
const renderers = new WeakMap(); // canvas -> renderer
const areas = new WeakMap();     // canvas -> [width, height] it takes, device pixels
let socket = null;           // { worker, url, open, closed }

const HeaderBytes = 64;
const Magic = 0x31464c51;
const MaxSide = 4096;

// The space a canvas takes comes from the layout, not from its pictures (CSS sizes it), so a
// smaller picture never shrinks the space it is measured by. Measured as the layout changes,
// never by forcing a layout per frame.
const sizes = typeof ResizeObserver === 'function' ? new ResizeObserver(entries => {
  for (const e of entries) {
    const box = e.devicePixelContentBoxSize && e.devicePixelContentBoxSize[0];
    const r = window.devicePixelRatio || 1;
    areas.set(e.target, box ? [box.inlineSize, box.blockSize]
                            : [Math.round(e.contentRect.width * r), Math.round(e.contentRect.height * r)]);
  }
}) : null;

export function attach(name, canvas, sized = true) {
  if (!canvases.has(name)) canvases.set(name, new Set());
  canvases.get(name).add(canvas);
  if (sized && sizes) {
    try { sizes.observe(canvas, { box: 'device-pixel-content-box' }); } catch (e) { sizes.observe(canvas); }
  }
  return () => {
    const set = canvases.get(name);
    if (!set) return;
    set.delete(canvas);
    if (!set.size) canvases.delete(name);
    if (sizes && ![...canvases.values()].some(other => other.has(canvas))) {
      sizes.unobserve(canvas);
      areas.delete(canvas);
    }
  };
}

export function statsOf(name) {
  let s = stats.get(name);
  if (!s) {
    s = { received: 0, replaced: 0, painted: 0, paintedThen: 0, uploadMs: 0, uploads: 0, maxUploadMs: 0,
          maxPaintGapMs: 0, lastPaint: 0, lastSequence: 0, pending: 0, width: 0, height: 0, renderer: '',
          waitMs: 0, waits: 0, drawMs: 0, draws: 0 };
    stats.set(name, s);
  }
  return s;
}

function shownCanvases(name) {
  return [...(canvases.get(name) || [])].filter(c => c.isConnected);
}

// One answer per "videoFrame", with its keys exactly as they came, and the space the name's
// canvases take when they are all laid out and sized (a canvas whose space bounds no frame,
// or one not measured yet, leaves the frames at the view's bound).
function answer(m, failed) {
  const reply = { name: m.name, buffer: m.buffer, sequence: m.sequence };
  if (failed) reply.failed = true;
  let width = 0, height = 0;
  for (const c of shownCanvases(str(m.name))) {
    const area = areas.get(c);
    if (!area) {
      width = height = 0;
      break;
    }
    width = Math.max(width, area[0]);
    height = Math.max(height, area[1]);
  }
  if (width > 0 && height > 0) {
    reply.areaWidth = width;
    reply.areaHeight = height;
  }
  send('frameConsumed', reply);
}

function connect(url) {
  if (socket && socket.url === url && !socket.closed) return;
  if (socket) socket.worker.terminate();
  socket = null;
  if (!/^ws:\/\/127\.0\.0\.1:\d+\//.test(url)) return;
  let worker;
  try {
    worker = new Worker(new URL('frame-socket.js', import.meta.url));
  } catch (e) {
    return;
  }
  const mine = { worker, url, open: false, closed: false };
  socket = mine;
  const closed = () => {
    mine.closed = true;
    worker.terminate();
    if (socket !== mine) return;
    socket = null;
    // Frames told of but never delivered cannot be drawn any more.
    for (const b of byId.values()) {
      if (!b.waiting) continue;
      const m = b.waiting;
      b.waiting = null;
      statsOf(b.name).pending--;
      answer(m, true);
    }
  };
  worker.onmessage = e => {
    if (socket !== mine || !e.data || typeof e.data !== 'object') return;
    if (e.data.kind === 'frame') arrived(e.data.data);
    else if (e.data.kind === 'open') mine.open = true;
    else if (e.data.kind === 'closed') closed();
  };
  worker.onerror = closed;
  worker.postMessage(url);
}

function announce(m) {
  const name = str(m.name);
  const id = str(m.buffer);
  const width = num(m.width);
  const height = num(m.height);
  if (!name || !id) return;
  if (!buffers.has(name)) buffers.set(name, new Map());
  const b = { name, id, width, height, picture: null, sequence: '', waiting: null };
  const old = byId.get(id);
  if (old && old.name !== name) buffers.get(old.name)?.delete(id);
  buffers.get(name).set(id, b);
  byId.set(id, b);
  connect(str(m.url));
}

function clear(name) {
  const named = buffers.get(name);
  if (named) for (const id of named.keys()) byId.delete(id);
  buffers.delete(name);
}

// A frame's bytes from the socket: kept in its buffer until "videoFrame" says to draw them.
function arrived(data) {
  if (!(data instanceof ArrayBuffer) || data.byteLength < HeaderBytes) return;
  const h = new DataView(data, 0, HeaderBytes);
  if (h.getUint32(0, true) !== Magic || h.getUint32(4, true) !== HeaderBytes) return;
  const id = h.getBigUint64(40, true).toString();
  const b = byId.get(id);
  if (!b) return;
  const width = h.getUint32(8, true);
  const height = h.getUint32(12, true);
  const strideY = h.getUint32(16, true);
  const strideC = h.getUint32(20, true);
  const y = h.getUint32(24, true);
  const u = h.getUint32(28, true);
  const v = h.getUint32(32, true);
  const chromaWidth = (width + 1) >> 1;
  const chromaHeight = (height + 1) >> 1;
  const fits = (offset, stride, rows) => offset >= HeaderBytes && offset + stride * rows <= data.byteLength;
  if (width !== b.width || height !== b.height || !width || !height || width > MaxSide || height > MaxSide
      || strideY < width || strideC < chromaWidth
      || !fits(y, strideY, height) || !fits(u, strideC, chromaHeight) || !fits(v, strideC, chromaHeight)) return;
  b.picture = { width, height, data: new Uint8Array(data), y, u, v, strideY, strideC, at: performance.now() };
  b.sequence = h.getBigUint64(48, true).toString();
  if (b.waiting && str(b.waiting.sequence) === b.sequence) {
    const m = b.waiting;
    b.waiting = null;
    const s = statsOf(b.name);
    s.pending--;
    s.waitMs += performance.now() - b.waitingSince;
    s.waits++;
    show(b, m);
  }
}

function frame(m) {
  const name = str(m.name);
  const s = statsOf(name);
  s.received++;
  const b = (buffers.get(name) || new Map()).get(str(m.buffer));
  // Nothing shows this name, or the buffer is unknown: the frame is let go at once.
  if (!b || !shownCanvases(name).length) {
    s.replaced++;
    answer(m, false);
    return;
  }
  if (b.picture && b.sequence === str(m.sequence)) {
    show(b, m);
    return;
  }
  if (!socket) {
    answer(m, true);
    return;
  }
  // The bytes are still on their way.
  if (b.waiting) answer(b.waiting, false);
  else s.pending++;
  b.waiting = m;
  b.waitingSince = performance.now();
}

function rendererOf(canvas) {
  let r = renderers.get(canvas);
  if (r === undefined) {
    r = createRenderer(canvas);
    renderers.set(canvas, r);
  }
  return r;
}

function show(b, m) {
  const s = statsOf(b.name);
  const picture = b.picture;
  b.picture = null; // the bytes go with the draw
  const sequence = Number(str(m.sequence)) || 0;
  const targets = shownCanvases(b.name);
  if (sequence <= s.lastSequence || !targets.length) {
    s.replaced++;
    answer(m, false);
    return;
  }
  let drawn = true;
  const drawStart = performance.now();
  for (const canvas of targets) {
    const r = rendererOf(canvas);
    if (!r || !r.draw(picture)) drawn = false;
    else s.renderer = r.kind;
  }
  s.drawMs += performance.now() - drawStart;
  s.draws++;
  if (!drawn) {
    answer(m, true);
    return;
  }
  s.lastSequence = sequence;
  const now = performance.now();
  const upload = now - picture.at;
  s.uploadMs += upload;
  s.uploads++;
  s.maxUploadMs = Math.max(s.maxUploadMs, upload);
  if (s.lastPaint) s.maxPaintGapMs = Math.max(s.maxPaintGapMs, now - s.lastPaint);
  s.lastPaint = now;
  s.painted++;
  s.width = picture.width;
  s.height = picture.height;
  answer(m, false);
}

export const handlers = {
  videoBuffer: announce,
  videoFrame: frame,
  clearFrameBuffers: m => clear(str(m.name)),
};

// What the page displayed of a name, for tests and measurements.
Object.defineProperty(window, 'quorlaneFrames', {
  value: Object.freeze({
    stats: name => {
      const s = statsOf(str(name));
      return { received: s.received, replaced: s.replaced, painted: s.painted, width: s.width, height: s.height,
               renderer: s.renderer, connected: !!socket && socket.open && !socket.closed,
               // Where a frame's time goes on the page: waiting for its bytes after "videoFrame"
               // (frames whose bytes came later), and the draw calls.
               waitMs: s.waits ? s.waitMs / s.waits : 0, waits: s.waits, drawMs: s.draws ? s.drawMs / s.draws : 0 };
    },
  }),
});

// Once a second, for every name on screen that the page shows as a stream: what it displayed.
// `metricsOf(name)` gives the client's own numbers for the stream, copied into the report.
export function startReports(shown, metricsOf) {
  setInterval(() => {
    for (const name of canvases.keys()) {
      if (!shownCanvases(name).length || !shown(name)) continue;
      const s = statsOf(name);
      const metrics = metricsOf(name);
      send('displayFps', {
        name, fps: s.painted - s.paintedThen,
        received: s.received, replaced: s.replaced, painted: s.painted,
        uploadMs: s.uploads ? s.uploadMs / s.uploads : 0, maxUploadMs: s.maxUploadMs, maxPaintGapMs: s.maxPaintGapMs,
        decodedFps: num(metrics.decodedFps), decodeMs: num(metrics.decodeMs),
        loss: num(metrics.loss), jitter: num(metrics.jitter), pending: s.pending,
        buffer: num(metrics.buffer), dropped: num(metrics.dropped),
      });
      s.paintedThen = s.painted;
      s.uploadMs = 0;
      s.uploads = 0;
      s.maxUploadMs = 0;
      s.maxPaintGapMs = 0;
    }
  }, 1000);
}
