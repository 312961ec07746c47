// The rendering library, one import for the page's modules: Preact with htm templates. Text in
// templates is always set as text; the page never builds markup from strings.
import { h, render, Fragment, Component } from 'preact';
import { useState, useRef, useEffect, useLayoutEffect, useMemo, useCallback } from 'preact/hooks';
import htm from 'htm';

export const html = htm.bind(h);
export { h, render, Fragment, useState, useRef, useEffect, useLayoutEffect, useMemo, useCallback };

function sameProps(a, b) {
  for (const key in a) if (!(key in b) || a[key] !== b[key]) return false;
  for (const key in b) if (!(key in a)) return false;
  return true;
}

// A view drawn again only when one of its properties is another value than before.
export function memo(view) {
  class Memo extends Component {
    shouldComponentUpdate(next) {
      return !sameProps(this.props, next);
    }
    render(props) {
      return view(props);
    }
  }
  Memo.displayName = view.name;
  return Memo;
}
