// Music capture: runs in every document of the music player before the page's own scripts.
// It routes the page's media elements through an audio worklet that cuts their sound into 20 ms
// frames of 48 kHz stereo 16-bit PCM and posts each, base64, to the native side while capture is
// on. The native side calls the four window.orvMusic* functions below.
(() => {
  'use strict';
  if (window.top !== window || window.orvMusicCapture) return;
  const nonce = '__ORV_NONCE__';
  const workletUrl = location.origin + '/__quorlane_music__/' + nonce + '/pcm.js';
  const maxInFlight = 25; // frames posted and not yet acknowledged
  let capture = false;
  let inFlight = 0;
  let context = null;
  let node = null;
  let starting = null;
  let lastTrack = '';
  const routed = new WeakSet();
  const pending = new Set();

  const post = (message) => {
    message.nonce = nonce;
    try {
      window.quorlaneHost?.postMessage(message);
    } catch (e) {
      // no host: nothing to tell
    }
  };

  const base64 = (buffer) => {
    const bytes = new Uint8Array(buffer);
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000)
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  };

  const fail = (reason) => {
    capture = false;
    post({ kind: 'error', reason: String(reason || 'unknown') });
  };

  const ensureGraph = () => {
    if (starting) return starting;
    starting = (async () => {
      context = new AudioContext({ sampleRate: 48000 });
      await context.audioWorklet.addModule(workletUrl);
      node = new AudioWorkletNode(context, 'orv-pcm-capture', { numberOfInputs: 1, numberOfOutputs: 0 });
      node.port.onmessage = (event) => {
        if (!capture || inFlight >= maxInFlight) return;
        inFlight++;
        post({ kind: 'pcm', pcm: base64(event.data) });
      };
      node.port.postMessage({ capture });
      for (const element of pending) route(element);
      pending.clear();
    })().catch((e) => {
      starting = null;
      fail(e && e.message);
    });
    return starting;
  };

  const route = (element) => {
    if (routed.has(element)) return;
    if (!context || !node) {
      pending.add(element);
      ensureGraph();
      return;
    }
    try {
      const source = context.createMediaElementSource(element);
      source.connect(context.destination);
      source.connect(node);
      routed.add(element);
    } catch (e) {
      fail(e && e.message);
    }
  };

  const mediaElements = () => Array.from(document.querySelectorAll('audio, video'));
  const current = () => mediaElements().find((element) => !element.paused) || mediaElements()[0] || null;

  const originalPlay = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function (...args) {
    route(this);
    if (context && context.state === 'suspended') context.resume().catch(() => {});
    return originalPlay.apply(this, args);
  };

  window.orvMusicCapture = (on) => {
    capture = !!on;
    inFlight = 0;
    if (capture) ensureGraph();
    if (node) node.port.postMessage({ capture });
    if (context && context.state === 'suspended') context.resume().catch(() => {});
  };

  window.orvMusicAck = () => {
    if (inFlight > 0) inFlight--;
  };

  window.orvMusicTick = () => {
    const element = current();
    const metadata = navigator.mediaSession && navigator.mediaSession.metadata;
    const track = {
      available: !!element,
      title: metadata ? metadata.title : '',
      artist: metadata ? metadata.artist : '',
      playing: !!element && !element.paused,
      position: element && isFinite(element.currentTime) ? element.currentTime : 0,
      duration: element && isFinite(element.duration) ? element.duration : 0,
    };
    const key = JSON.stringify([track.available, track.title, track.artist, track.playing]);
    if (key !== lastTrack) {
      lastTrack = key;
      post({ kind: 'track', track });
    }
  };

  const mediaKey = (key) => document.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));

  window.orvMusicControl = (request) => {
    const element = current();
    const command = request && request.command;
    if (command === 'play') element?.play().catch(() => {});
    else if (command === 'pause') element?.pause();
    else if (command === 'seek' && element) element.currentTime = Number(request.position) || 0;
    else if (command === 'next') mediaKey('MediaTrackNext');
    else if (command === 'previous') mediaKey('MediaTrackPrevious');
  };

  post({ kind: 'ready' });
})();
