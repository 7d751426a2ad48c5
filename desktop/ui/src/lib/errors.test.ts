import { describe, expect, it } from 'vitest';
import { errorText } from './errors';

const rec = (code: string, extra: Record<string, unknown> = {}) => ({ code, status: 0, retry_ms: null, ...extra });
const FALLBACK = 'Something went wrong. Nothing was changed.';

describe('errorText', () => {
  const cases: Array<[string, unknown, string]> = [
    ['a known code', rec('wrong_credentials', { status: 401 }), 'That email and password do not match an account.'],
    ['a code whose sentence names the website', rec('network'), 'corvella.app could not be reached. Check the connection and try again.'],
    ['not_found names the website', rec('not_found', { status: 404 }), 'corvella.app no longer has that. The list was read again.'],
    ['the last row of the table', rec('broken_off'), 'The answer broke off before it was finished.'],
    ['a code the table lacks', rec('bad_answer', { status: 502 }), FALLBACK],
    ['not_confirmed is not in the table', rec('not_confirmed'), FALLBACK],
    ['an unknown service word', rec('teapot', { status: 418 }), FALLBACK],
    ['a code inherited from Object is not a sentence', rec('constructor'), FALLBACK],
    ['a record without code', { status: 500 }, FALLBACK],
    ['a code that is not a text', { code: 7 }, FALLBACK],
    ['null', null, FALLBACK],
    ['undefined', undefined, FALLBACK],
    ['a number', 42, FALLBACK],
    ['a plain text is shown as it is', 'the autostart folder is not a folder', 'the autostart folder is not a folder'],
    ['a plain text that reads like a code is not looked up', 'network', 'network'],
    ['rate_limited, 90 s: plural minutes', rec('rate_limited', { retry_ms: 90000 }), 'Too many tries. Try again in 2 minutes.'],
    ['rate_limited, exactly a minute', rec('rate_limited', { retry_ms: 60000 }), 'Too many tries. Try again in 1 minute.'],
    ['rate_limited, one ms rounds up', rec('rate_limited', { retry_ms: 1 }), 'Too many tries. Try again in 1 minute.'],
    ['rate_limited, just over a minute', rec('rate_limited', { retry_ms: 60001 }), 'Too many tries. Try again in 2 minutes.'],
    ['rate_limited without a wait', rec('rate_limited'), 'Too many tries. Try again later.'],
    ['rate_limited with a zero wait', rec('rate_limited', { retry_ms: 0 }), 'Too many tries. Try again later.'],
    ['rate_limited with the wait missing', { code: 'rate_limited' }, 'Too many tries. Try again later.'],
  ];
  it.each(cases)('%s', (_, error, want) => {
    expect(errorText(error)).toBe(want);
  });

  it('reads neither the status nor anything but the code', () => {
    expect(errorText(rec('invalid', { status: 500 }))).toBe(errorText(rec('invalid', { status: 0 })));
  });
});
