// The page's end of the video frame channel. Views attach canvases to frame names and say which
// names they show; everything about how pictures arrive stays inside this module:
//   attach(name, canvas) -> detach      draw the frames of `name` into `canvas`
//   handlers                             the page messages of the channel, by type
//   startReports(shown)                  once a second "displayFps" for each name shown(name) allows
//   statsOf(name)                        what the page displayed of a name
//
// Today's transport: the client announces a buffer ("videoBuffer", with the address where the
// page reads its bytes), writes a frame into it and says so ("videoFrame"); the page reads the
// buffer, draws it and answers exactly one "frameConsumed" per frame, which frees the buffer.
// Buffer pixels are blue, green, red, alpha, rows top to bottom.
import { send } from './host.js';
import { str, num } from './values.js';

const buffers = new Map();  // name -> Map(buffer id -> {url, width, height})
const canvases = new Map(); // name -> Set of canvases
const stats = new Map();    // name -> counters for "displayFps"
const images = new Map();   // name -> ImageData reused while the size stays

export function attach(name, canvas) {
  if (!canvases.has(name)) canvases.set(name, new Set());
  canvases.get(name).add(canvas);
  return () => {
    const set = canvases.get(name);
    if (!set) return;
    set.delete(canvas);
    if (!set.size) canvases.delete(name);
  };
}

export function statsOf(name) {
  let s = stats.get(name);
  if (!s) {
    s = { received: 0, replaced: 0, painted: 0, paintedThen: 0, uploadMs: 0, uploads: 0, maxUploadMs: 0,
          maxPaintGapMs: 0, lastPaint: 0, lastSequence: 0, pending: 0, width: 0, height: 0 };
    stats.set(name, s);
  }
  return s;
}

function shownCanvases(name) {
  return [...(canvases.get(name) || [])].filter(c => c.isConnected);
}

function announce(m) {
  const name = str(m.name);
  if (!buffers.has(name)) buffers.set(name, new Map());
  buffers.get(name).set(str(m.buffer), { url: str(m.url), width: num(m.width), height: num(m.height) });
}

function clear(name) {
  buffers.delete(name);
  images.delete(name);
}

function frame(m) {
  const name = str(m.name);
  const answer = failed => {
    const reply = { name: m.name, buffer: m.buffer, sequence: m.sequence };
    if (failed) reply.failed = true;
    send('frameConsumed', reply);
  };
  const s = statsOf(name);
  s.received++;
  const info = (buffers.get(name) || new Map()).get(str(m.buffer));
  // Nothing shows this name, or the buffer is unknown: the frame is let go at once.
  if (!info || !info.url || !shownCanvases(name).length) {
    s.replaced++;
    answer(false);
    return;
  }
  const started = performance.now();
  s.pending++;
  const request = new XMLHttpRequest();
  request.open('GET', `${info.url}?s=${encodeURIComponent(str(m.sequence))}`);
  request.responseType = 'arraybuffer';
  request.onload = () => {
    s.pending--;
    const data = request.response;
    if (!data || data.byteLength !== info.width * info.height * 4 || !info.width) {
      answer(true);
      return;
    }
    const sequence = Number(str(m.sequence)) || 0;
    const targets = shownCanvases(name);
    if (sequence > s.lastSequence && targets.length) {
      s.lastSequence = sequence;
      draw(name, targets, data, info.width, info.height);
      const now = performance.now();
      const upload = now - started;
      s.uploadMs += upload;
      s.uploads++;
      s.maxUploadMs = Math.max(s.maxUploadMs, upload);
      if (s.lastPaint) s.maxPaintGapMs = Math.max(s.maxPaintGapMs, now - s.lastPaint);
      s.lastPaint = now;
      s.painted++;
      s.width = info.width;
      s.height = info.height;
    } else {
      s.replaced++;
    }
    answer(false);
  };
  request.onerror = () => { s.pending--; answer(true); };
  request.send();
}

function draw(name, targets, data, width, height) {
  const [first, ...others] = targets;
  if (first.width !== width || first.height !== height) {
    first.width = width;
    first.height = height;
  }
  const context = first.getContext('2d', { alpha: false });
  let image = images.get(name);
  if (!image || image.width !== width || image.height !== height) {
    image = context.createImageData(width, height);
    images.set(name, image);
  }
  const source = new Uint32Array(data);
  const target = new Uint32Array(image.data.buffer);
  for (let i = 0; i < source.length; i++) {
    const v = source[i];
    target[i] = (v & 0xff00ff00) | ((v >>> 16) & 0xff) | ((v & 0xff) << 16);
  }
  context.putImageData(image, 0, 0);
  for (const other of others) {
    if (other.width !== width || other.height !== height) {
      other.width = width;
      other.height = height;
    }
    other.getContext('2d', { alpha: false }).drawImage(first, 0, 0);
  }
}

export const handlers = {
  videoBuffer: announce,
  videoFrame: frame,
  clearFrameBuffers: m => clear(str(m.name)),
};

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
