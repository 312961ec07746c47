// Reads the frame socket on a thread of its own: the socket hands a large message over in many
// small pieces, each of which would otherwise wait for the page's main thread between draws.
// Told the address once; passes every binary message on whole (transferred, not copied) and
// says when the socket opened and when it closed. Never writes to the socket.
let ws = null;

onmessage = event => {
  if (ws || typeof event.data !== 'string') return;
  try {
    ws = new WebSocket(event.data);
  } catch (e) {
    postMessage({ kind: 'closed' });
    return;
  }
  ws.binaryType = 'arraybuffer';
  ws.onopen = () => postMessage({ kind: 'open' });
  ws.onmessage = e => {
    if (e.data instanceof ArrayBuffer) postMessage({ kind: 'frame', data: e.data }, [e.data]);
  };
  ws.onclose = () => postMessage({ kind: 'closed' });
};
