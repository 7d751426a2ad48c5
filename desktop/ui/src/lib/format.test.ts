import { describe, expect, it } from 'vitest';
import {
  countOf,
  formatAmount,
  formatBytesGB,
  formatBytesMB,
  formatClock,
  formatCredits,
  formatDateTime,
  formatGigabytes,
  formatTime,
  osName,
} from './format';

// The user's locale is the runtime's default; the tests run it as English.
describe('formatters', () => {
  const cases: Array<[string, () => unknown, unknown]> = [
    ['credits: one', () => formatCredits(1000), '1 credit'],
    ['credits: a fraction', () => formatCredits(1500), '1.5 credits'],
    ['credits: zero', () => formatCredits(0), '0 credits'],
    ['credits: one thousandth', () => formatCredits(1), '0.001 credits'],
    ['credits: thousands separator', () => formatCredits(1234567), '1,234.567 credits'],
    ['credits: half rounds away from zero', () => formatCredits(0.5), '0.001 credits'],
    ['amount: per 1000', () => formatAmount(2500, 1000), '2.5'],
    ['amount: per 0 means 1000', () => formatAmount(2500, 0), '2.5'],
    ['amount: per missing means 1000', () => formatAmount(2500), '2.5'],
    ['amount: another divisor', () => formatAmount(250, 100), '2.5'],
    ['amount: negative', () => formatAmount(-1500, 1000), '-1.5'],
    ['amount: at most three decimals', () => formatAmount(1, 10000), '0'],
    ['gigabytes: none', () => formatGigabytes(null), null],
    ['gigabytes: half', () => formatGigabytes(512), '0.5 GB'],
    ['gigabytes: one decimal allowed, none needed', () => formatGigabytes(10239), '10 GB'],
    ['gigabytes: one decimal below 10 GB', () => formatGigabytes(8000), '7.8 GB'],
    ['gigabytes: whole from 10 GB', () => formatGigabytes(24576), '24 GB'],
    ['gigabytes: no decimals from 10,240 MB', () => formatGigabytes(16000), '16 GB'],
    ['bytes in GB', () => formatBytesGB(4368000000), '4.4 GB'],
    ['bytes in GB: zero keeps its decimal', () => formatBytesGB(0), '0.0 GB'],
    ['bytes in GB: no separator', () => formatBytesGB(12345000000000), '12345.0 GB'],
    ['bytes in MB', () => formatBytesMB(12345678), '12 MB'],
    ['bytes in MB: no separator', () => formatBytesMB(1234567890), '1235 MB'],
    ['clock: evening', () => formatClock(1320), '22:00'],
    ['clock: morning', () => formatClock(420), '07:00'],
    ['clock: minutes only', () => formatClock(5), '00:05'],
    ['clock: last minute', () => formatClock(1439), '23:59'],
    ['count: one', () => countOf(1, 'computer'), '1 computer'],
    ['count: none', () => countOf(0, 'phone'), '0 phones'],
    ['count: two words', () => countOf(2, 'open session'), '2 open sessions'],
    ['count: no separators', () => countOf(1234, 'job'), '1234 jobs'],
    ['os: linux', () => osName('linux'), 'Linux'],
    ['os: darwin', () => osName('darwin'), 'macOS'],
    ['os: windows', () => osName('windows'), 'Windows'],
    ['os: anything else unchanged', () => osName('freebsd'), 'freebsd'],
    ['date-time: none', () => formatDateTime(null), null],
    ['date-time: empty', () => formatDateTime(''), null],
    ['date-time: not a date', () => formatDateTime('soon'), null],
    ['time: not a date', () => formatTime('soon'), null],
    ['time: none', () => formatTime(undefined), null],
  ];
  it.each(cases)('%s', (_, run, want) => {
    expect(run()).toBe(want);
  });

  it('writes a date-time as the date and the time without seconds', () => {
    const text = '2026-03-04T05:06:07Z';
    const date = new Date(text);
    const clock = date.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
    expect(formatDateTime(text)).toBe(`${date.toLocaleDateString()} ${clock}`);
    expect(formatTime(text)).toBe(clock);
    expect(clock).not.toMatch(/07$/);
  });
});
