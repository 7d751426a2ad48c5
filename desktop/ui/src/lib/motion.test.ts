// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Motion, STILL_CLASS } from './motion';

let hidden = false;
beforeEach(() => {
  vi.useFakeTimers();
  hidden = false;
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
});
afterEach(() => {
  vi.useRealTimers();
  delete document.documentElement.dataset.drawing;
  delete (document as unknown as { visibilityState?: string }).visibilityState;
});

const still = () => document.documentElement.classList.contains(STILL_CLASS);
const setHidden = (value: boolean) => {
  hidden = value;
  document.dispatchEvent(new Event('visibilitychange'));
};

describe('Motion', () => {
  it('rests once the window goes unused, and any use sets it going again', () => {
    const motion = new Motion(document, 1000);
    const changes = vi.fn();
    motion.subscribe(changes);
    expect([motion.lively, still()]).toEqual([true, false]);
    vi.advanceTimersByTime(999);
    document.dispatchEvent(new KeyboardEvent('keydown'));
    vi.advanceTimersByTime(999);
    expect([motion.lively, still()]).toEqual([true, false]);
    vi.advanceTimersByTime(1);
    expect([motion.lively, still()]).toEqual([false, true]);
    document.body.dispatchEvent(new Event('pointermove', { bubbles: true }));
    expect([motion.lively, still()]).toEqual([true, false]);
    expect(changes).toHaveBeenCalledTimes(2);
    motion.dispose();
  });

  it('never moves where the window is drawn by the processor', () => {
    document.documentElement.dataset.drawing = 'software';
    const motion = new Motion(document, 1000);
    expect([motion.lively, still()]).toEqual([false, true]);
    document.dispatchEvent(new KeyboardEvent('keydown'));
    setHidden(true);
    setHidden(false);
    expect([motion.lively, still()]).toEqual([false, true]);
    motion.dispose();
  });

  it('stands still while the window is hidden, and moves again when it is shown', () => {
    const motion = new Motion(document, 1000);
    setHidden(true);
    expect([motion.lively, still()]).toEqual([false, true]);
    document.dispatchEvent(new KeyboardEvent('keydown'));
    expect([motion.lively, still()]).toEqual([false, true]);
    setHidden(false);
    expect([motion.lively, still()]).toEqual([true, false]);
    motion.dispose();
    vi.advanceTimersByTime(5000);
    expect(still()).toBe(false);
  });
});
