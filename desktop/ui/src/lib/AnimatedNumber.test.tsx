// @vitest-environment jsdom
import { act, cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AnimatedNumber } from './format';

let reduced = false;
beforeEach(() => {
  reduced = false;
  vi.stubGlobal('matchMedia', (query: string) => ({ matches: query === '(prefers-reduced-motion: reduce)' && reduced }));
  vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame', 'performance'] });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const shown = () => document.querySelector('.figure')!.textContent;
const advance = (ms: number) => act(() => vi.advanceTimersByTime(ms));

describe('AnimatedNumber', () => {
  it('shows the first value at once and counts to a new one over 900 ms, easing out', () => {
    const { rerender } = render(<AnimatedNumber value={0} per={1000} />);
    expect(shown()).toBe('0');
    rerender(<AnimatedNumber value={1000} per={1000} />);
    expect(shown()).toBe('0');
    advance(450);
    // Half the time, seven eighths of the way: 1 - (1 - 0.5)^3.
    expect(Number(shown())).toBeCloseTo(0.875, 1);
    advance(300);
    const late = Number(shown());
    expect(late).toBeGreaterThan(0.875);
    expect(late).toBeLessThan(1);
    advance(200);
    expect(shown()).toBe('1');
  });

  it('shows the new value at once under reduced motion', () => {
    reduced = true;
    const { rerender } = render(<AnimatedNumber value={0} per={1000} />);
    rerender(<AnimatedNumber value={1000} per={1000} />);
    expect(shown()).toBe('1');
  });

  it('a change during an animation starts again from the last target, not from what is shown', () => {
    const { rerender } = render(<AnimatedNumber value={0} per={1000} />);
    rerender(<AnimatedNumber value={1000} per={1000} />);
    advance(450);
    rerender(<AnimatedNumber value={3000} per={1000} />);
    advance(16);
    // From 1 (the cancelled animation's target) towards 3: already above 1 after one frame.
    expect(Number(shown())).toBeGreaterThanOrEqual(1);
    advance(1000);
    expect(shown()).toBe('3');
  });
});
