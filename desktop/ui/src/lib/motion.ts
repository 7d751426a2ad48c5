// Whether the page's endless motion runs: it stops while the window is hidden or minimised (the
// document is hidden then), and it comes to rest once nobody has used the window for a while, so
// that a window left open costs nothing. Any use of the window sets it going again. Where the
// desktop program says the window's frames are drawn by the processor (the root's
// data-drawing="software"), each frame of that motion costs a tenth of a second or more and would
// hold up everything else the page does: there it never runs.
import { useSyncExternalStore } from 'react';

/** The root element's class while nothing may move; the stylesheet pauses every animation under it. */
export const STILL_CLASS = 'still';
/** How long the window may go unused before its motion rests. */
export const REST_AFTER_MS = 15_000;

const USE_EVENTS = ['pointerdown', 'pointermove', 'keydown', 'wheel', 'focusin'] as const;

type Listener = () => void;

/** Follows the document's visibility and its use; `lively` is true while motion may run. */
export class Motion {
  lively = false;
  private readonly listeners = new Set<Listener>();
  private timer: ReturnType<typeof setTimeout> | undefined;
  private resting = false;
  private readonly costly: boolean;
  private readonly stop: () => void;

  constructor(
    private readonly doc: Document,
    private readonly restAfterMs = REST_AFTER_MS,
  ) {
    this.costly = doc.documentElement.dataset.drawing === 'software';
    const used = () => this.used();
    const shown = () => (doc.visibilityState === 'hidden' ? this.apply() : this.used());
    for (const name of USE_EVENTS) doc.addEventListener(name, used, { passive: true, capture: true });
    doc.addEventListener('visibilitychange', shown);
    this.stop = () => {
      for (const name of USE_EVENTS) doc.removeEventListener(name, used, { capture: true });
      doc.removeEventListener('visibilitychange', shown);
      clearTimeout(this.timer);
    };
    this.used();
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  dispose(): void {
    this.stop();
  }

  private used(): void {
    clearTimeout(this.timer);
    this.resting = false;
    this.timer = setTimeout(() => {
      this.resting = true;
      this.apply();
    }, this.restAfterMs);
    this.apply();
  }

  private apply(): void {
    const lively = !this.costly && !this.resting && this.doc.visibilityState !== 'hidden';
    this.doc.documentElement.classList.toggle(STILL_CLASS, !lively);
    if (lively === this.lively) return;
    this.lively = lively;
    for (const listener of this.listeners) listener();
  }
}

let shared: Motion | null = null;

/** The page's one Motion, made on first use. */
export function pageMotion(): Motion {
  shared ??= new Motion(document);
  return shared;
}

/** True while the page's motion may run (the window is shown and in use). */
export function useLively(): boolean {
  const motion = pageMotion();
  return useSyncExternalStore(
    (changed) => motion.subscribe(changed),
    () => motion.lively,
  );
}
