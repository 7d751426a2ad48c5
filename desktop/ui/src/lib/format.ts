// The page's shared formatters: money, sizes, dates and counts read the same on every screen.
import { createElement, useEffect, useRef, useState, type ReactElement } from 'react';

const US = 'en-US';

function perCredit(per: number | null | undefined): number {
  return per ? per : 1000;
}

/** A chat price in thousandths of a credit: "1.5 credits", "1 credit". */
export function formatCredits(subcredits: number): string {
  const credits = subcredits / 1000;
  const text = new Intl.NumberFormat(US, { maximumFractionDigits: 3 }).format(credits);
  return `${text} ${credits === 1 ? 'credit' : 'credits'}`;
}

/** An amount of sub-credits as credits in the user's locale, without a unit. */
export function formatAmount(subcredits: number, per?: number | null): string {
  return new Intl.NumberFormat(undefined, { maximumFractionDigits: 3 }).format(subcredits / perCredit(per));
}

/** Megabytes as gigabytes ("0.5 GB", "24 GB"), or null for no size. */
export function formatGigabytes(mb: number | null | undefined): string | null {
  if (mb === null || mb === undefined) return null;
  const digits = mb < 10240 ? 1 : 0;
  return `${new Intl.NumberFormat(US, { maximumFractionDigits: digits }).format(mb / 1024)} GB`;
}

/** Bytes as gigabytes with one decimal: "4.4 GB". */
export function formatBytesGB(bytes: number): string {
  return `${(bytes / 1e9).toFixed(1)} GB`;
}

/** Bytes as whole megabytes: "12 MB". */
export function formatBytesMB(bytes: number): string {
  return `${Math.round(bytes / 1e6)} MB`;
}

function readDate(text: string | null | undefined): Date | null {
  if (!text) return null;
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? null : date;
}

function clockOf(date: Date): string {
  return date.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
}

/** A date-time text as the user's date and time (no seconds), or null when it is none or no date. */
export function formatDateTime(text: string | null | undefined): string | null {
  const date = readDate(text);
  return date ? `${date.toLocaleDateString()} ${clockOf(date)}` : null;
}

/** A date-time text as the user's time of day (no seconds), or null when it is none or no date. */
export function formatTime(text: string | null | undefined): string | null {
  const date = readDate(text);
  return date ? clockOf(date) : null;
}

/** "1 computer", "0 phones", "2 open sessions". */
export function countOf(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? '' : 's'}`;
}

/** Minutes after midnight as "HH:MM". */
export function formatClock(minutes: number): string {
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(Math.floor(minutes / 60))}:${two(minutes % 60)}`;
}

const systems: Record<string, string> = { darwin: 'macOS', windows: 'Windows', linux: 'Linux' };

/** The display name of an operating-system word; other words unchanged. */
export function osName(system: string): string {
  return Object.hasOwn(systems, system) ? systems[system] : system;
}

/** The mark shown in place of a value that a report lacks. */
export function NotReported(): ReactElement {
  return createElement('span', { className: 'muted' }, 'Not reported');
}

const DURATION_MS = 900;

function reducedMotion(): boolean {
  return typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
}

/** An amount of sub-credits that counts up or down to each new value over 900 ms (ease-out cubic). */
export function AnimatedNumber({ value, per }: { value: number; per?: number | null }): ReactElement {
  const [shown, setShown] = useState(value);
  // The value the last animation was heading for; a new animation starts from it.
  const target = useRef(value);

  useEffect(() => {
    const from = target.current;
    if (value === from || reducedMotion()) {
      target.current = value;
      setShown(value);
      return;
    }
    const start = performance.now();
    let frame = 0;
    const step = () => {
      const t = Math.min(1, (performance.now() - start) / DURATION_MS);
      if (t >= 1) {
        target.current = value;
        setShown(value);
        return;
      }
      const eased = 1 - (1 - t) ** 3;
      setShown(Math.round(from + (value - from) * eased));
      frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => {
      cancelAnimationFrame(frame);
      target.current = value;
    };
  }, [value]);

  return createElement('span', { className: 'figure' }, formatAmount(shown, per));
}
