// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { failure, fakeBridge, held, ok, removeBridge } from '../testing/fakeBridge';
import { amountAsked, WalletView } from './WalletView';

function summary(settled: number, extra: { per?: number; history?: unknown[]; spendable?: number } = {}) {
  return {
    wallet: {
      balances: { purchased: 1000, promotional: 500, held: 0, pending_earnings: 700, settled_earnings: settled },
      spendable: extra.spendable ?? 1500,
      subcredits_per_credit: extra.per ?? 1000,
      repeat: null,
    },
    history: extra.history ?? [],
  };
}

beforeEach(() => {
  // Figures appear at once, without counting up.
  vi.stubGlobal('matchMedia', () => ({ matches: true }));
});
afterEach(() => {
  cleanup();
  removeBridge();
  vi.unstubAllGlobals();
});

const input = () => screen.getByLabelText('Convert to spendable credits') as HTMLInputElement;
const type = (text: string) => fireEvent.change(input(), { target: { value: text } });
const convertButton = () => document.querySelector('button.primary') as HTMLButtonElement;
const hint = () => screen.queryByText(/^Enter an amount above zero, up to/);

describe('amountAsked', () => {
  const cases: Array<[string, number, number, number]> = [
    ['', 2500, 1000, 2500],
    ['   ', 2500, 1000, 2500],
    ['1.2', 2500, 1000, 1200],
    [' 2 ', 2500, 1000, 2000],
    ['0.0004', 2500, 1000, 0],
    ['0.0005', 2500, 1000, 1],
    ['.5', 2500, 100, 50],
    ['abc', 2500, 1000, NaN],
    ['1e3', 2500, 1000, NaN],
    ['Infinity', 2500, 1000, NaN],
    ['1,5', 2500, 1000, NaN],
    // Halves of a sub-credit go up, also where the typed decimal has no exact binary value.
    ['0.5005', 2500, 1000, 501],
    ['1.0005', 2500, 1000, 1001],
    ['0.35', 2500, 10, 4],
    ['-0.0005', 2500, 1000, 0],
  ];
  it.each(cases)('%j of %d settled, per %d, asks for %d', (typed, settled, per, want) => {
    expect(amountAsked(typed, settled, per)).toBe(want);
  });
});

describe('WalletView', () => {
  it('shows "Looking…" and then the failure before the first answer', async () => {
    const answer = held();
    fakeBridge({ wallet_view: answer.answer });
    render(<WalletView active />);
    expect(screen.getByText('Looking…')).toBeTruthy();
    await act(async () => answer.settle(failure('network')));
    expect(screen.getByRole('alert').textContent).toMatch(/could not be reached/);
    expect(screen.queryByText('Looking…')).toBeNull();
  });

  it('shows the balances; 0 per credit counts as 1000', async () => {
    fakeBridge({ wallet_view: ok(summary(2500, { per: 0, spendable: 12345 })) });
    render(<WalletView active />);
    expect((await screen.findByText('12.345')).className).toBe('figure');
    expect(screen.getByText('Bought or converted').nextElementSibling!.textContent).toBe('1');
    expect(screen.getByText('Granted by Corvella').nextElementSibling!.textContent).toBe('0.5');
    expect(screen.getByText('Pending').nextElementSibling!.textContent).toBe('0.7');
    expect(input().placeholder).toBe('All: 2.5');
    expect(screen.getByText('Nothing has moved yet.')).toBeTruthy();
  });

  it('reads the wallet each time the section is shown, not while hidden', async () => {
    const bridge = fakeBridge({ wallet_view: ok(summary(0)) });
    const { rerender } = render(<WalletView active={false} />);
    expect(bridge.of('wallet_view')).toHaveLength(0);
    rerender(<WalletView active />);
    await screen.findByText('Nothing to convert yet.');
    rerender(<WalletView active={false} />);
    rerender(<WalletView active />);
    await vi.waitFor(() => expect(bridge.of('wallet_view')).toHaveLength(2));
  });

  it('checks the typed amount against the settled earnings', async () => {
    fakeBridge({ wallet_view: ok(summary(2500)) });
    render(<WalletView active />);
    await screen.findByText('Earnings');
    expect(convertButton().textContent).toBe('Convert 2.5 credits');
    expect(convertButton().disabled).toBe(false);
    expect(hint()).toBeNull();
    const cases: Array<[string, string | null]> = [
      ['1.2', 'Convert 1.2 credits'],
      ['0.0004', null],
      ['3', null],
      ['abc', null],
      ['-1', null],
      ['2.5', 'Convert 2.5 credits'],
    ];
    for (const [typed, label] of cases) {
      type(typed);
      if (label) {
        expect(convertButton().textContent, typed).toBe(label);
        expect(convertButton().disabled, typed).toBe(false);
        expect(hint(), typed).toBeNull();
      } else {
        expect(convertButton().disabled, typed).toBe(true);
        expect(hint()?.textContent, typed).toBe('Enter an amount above zero, up to 2.5.');
      }
    }
  });

  it('converts, and a failed conversion keeps its key for the same amount only', async () => {
    const bridge = fakeBridge({ wallet_view: ok(summary(2500)) });
    render(<WalletView active />);
    await screen.findByText('Earnings');
    bridge.answer('wallet_convert', failure('network'));
    type('1.2');
    fireEvent.click(convertButton());
    expect(await screen.findByRole('alert')).toBeTruthy();
    expect(input().value).toBe('1.2');
    fireEvent.click(convertButton());
    await vi.waitFor(() => expect(bridge.of('wallet_convert')).toHaveLength(2));
    await vi.waitFor(() => expect(convertButton().textContent).toBe('Convert 1.2 credits'));
    type('1');
    fireEvent.click(convertButton());
    await vi.waitFor(() => expect(bridge.of('wallet_convert')).toHaveLength(3));
    await vi.waitFor(() => expect(convertButton().textContent).toBe('Convert 1 credits'));
    const [first, again, other] = bridge.of('wallet_convert').map((c) => c.args);
    expect(first.amount).toBe(1200);
    expect(first.key).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(again).toEqual(first);
    expect(other.amount).toBe(1000);
    expect(other.key).not.toBe(first.key);

    const answer = held();
    bridge.answer('wallet_convert', answer.answer);
    fireEvent.click(convertButton());
    expect(convertButton().textContent).toBe('Converting…');
    expect(convertButton().disabled).toBe(true);
    expect(screen.queryByRole('alert')).toBeNull();
    await act(async () => answer.settle(ok(summary(1500, { spendable: 2500 }))));
    expect(bridge.of('wallet_convert')[3].args.key).toBe(other.key);
    expect(screen.getByRole('status').textContent).toBe('Converted 1 credits. They can be spent now.');
    expect(input().value).toBe('');
    expect(input().placeholder).toBe('All: 1.5');

    // After a success the next conversion has a key of its own.
    bridge.answer('wallet_convert', failure('key_reused', 409));
    type('1');
    fireEvent.click(convertButton());
    await screen.findByRole('alert');
    expect(bridge.of('wallet_convert')[4].args.key).not.toBe(other.key);
    expect(screen.getByRole('alert').textContent).toBe(
      'That conversion was already sent with another amount. Nothing moved; try again.',
    );
  });

  it('lists the movements with their labels and signs', async () => {
    fakeBridge({
      wallet_view: ok(
        summary(0, {
          history: [
            { at: '2026-01-02T03:04:05Z', kind: 'payout', memo: 'bank', balance: null, amount: -5000 },
            { at: null, kind: 'earn', memo: null, balance: null, amount: 1500 },
            { at: null, kind: 'gift', memo: null, balance: null, amount: 0 },
            { at: null, kind: null, memo: null, balance: null, amount: 1 },
          ],
        }),
      ),
    });
    render(<WalletView active />);
    const rows = await screen.findAllByRole('listitem');
    const read = rows.map((row) => [row.querySelector('strong')!.textContent, row.querySelector('.amount')!.className, row.querySelector('.amount')!.textContent]);
    expect(read).toEqual([
      ['Paid out', 'amount minus', '-5'],
      ['Earned', 'amount', '+1.5'],
      ['gift', 'amount', '0'],
      ['Movement', 'amount', '+0.001'],
    ]);
    expect(rows[0].textContent).toContain(' · bank');
    expect(rows[0].querySelector('.small')).not.toBeNull();
    expect(rows[1].querySelector('.small')).toBeNull();
    expect(screen.getByText('The 50 newest. The full statement is on corvella.app.')).toBeTruthy();
  });
});
