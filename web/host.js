// The page's line to the client. The client gives every document window.quorlaneHost before the
// page's scripts run: postMessage(value) sends a page action, and its "message" events carry the
// page messages. Every action leaves through send(), with its name written out where it is sent.
const host = window.quorlaneHost && typeof window.quorlaneHost.postMessage === 'function' ? window.quorlaneHost : null;

export function send(action, fields) {
  if (!host) return;
  host.postMessage(Object.assign({}, fields, { action }));
}

// Page messages by "type"; anything that is not an object with a known type is dropped.
export function listen(handlers) {
  if (!host) return;
  host.addEventListener('message', event => {
    const message = event.data;
    if (message === null || typeof message !== 'object' || Array.isArray(message)) return;
    const type = message.type;
    if (typeof type !== 'string' || !Object.prototype.hasOwnProperty.call(handlers, type)) return;
    handlers[type](message);
  });
}
