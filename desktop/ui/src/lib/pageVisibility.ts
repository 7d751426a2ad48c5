// Whether the window is shown: the document is hidden while the window is hidden or minimised.
import { useSyncExternalStore } from 'react';

export const HIDDEN_CLASS = 'page-hidden';

function subscribe(doc: Document, changed: () => void): () => void {
  doc.addEventListener('visibilitychange', changed);
  return () => doc.removeEventListener('visibilitychange', changed);
}

/**
 * Marks the root element with `page-hidden` while the document is hidden (the stylesheet pauses every
 * animation under it); gives the function that stops following.
 */
export function markHiddenPage(doc: Document = document): () => void {
  const apply = () => doc.documentElement.classList.toggle(HIDDEN_CLASS, doc.visibilityState === 'hidden');
  apply();
  return subscribe(doc, apply);
}

/** True while the document is visible. */
export function usePageVisible(): boolean {
  return useSyncExternalStore(
    (changed) => subscribe(document, changed),
    () => document.visibilityState !== 'hidden',
  );
}
