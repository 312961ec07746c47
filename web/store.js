// Small observable values for what the event messages change between two page states; a view
// that reads one with useStore redraws alone when it changes.
import { useLayoutEffect, useState } from './lib.js';

export function createStore(initial) {
  let value = initial;
  const listeners = new Set();
  return {
    get: () => value,
    set(next) {
      if (Object.is(next, value)) return;
      value = next;
      for (const listener of [...listeners]) listener();
    },
    update(change) {
      this.set(change(value));
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

export function useStore(store) {
  const value = store.get();
  const [, redraw] = useState(0);
  useLayoutEffect(() => {
    const stop = store.subscribe(() => redraw(n => n + 1));
    // It may have changed between this view's drawing and its subscription.
    if (!Object.is(value, store.get())) redraw(n => n + 1);
    return stop;
  }, [store]);
  return value;
}
