// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { App } from './App';
import { failure, fakeBridge, held, ok, removeBridge } from './testing/fakeBridge';

const about = {
  version: '0.2.0', system: 'linux', processor: 'x86_64', start_at_login: false, computer_name: 'box',
  crash_reports: true, report_address: true, can_update: false,
};
const signedOut = { signed_in: false, account: null, server: 'https://corvella.app', offline: false };
const signedIn = (account: Record<string, unknown> | null, offline = false) => ({
  signed_in: true, account: account && { id: 'a1', confirmed: true, ...account }, server: 'https://corvella.app', offline,
});

afterEach(() => {
  cleanup();
  removeBridge();
});

describe('App start', () => {
  it('shows "Starting…" with the footer until the session view comes, then the gate', async () => {
    const view = held();
    const bridge = fakeBridge({ session_view: view.answer, about: ok(about) });
    render(<App />);
    expect(screen.getByText('Starting…')).toBeTruthy();
    expect(await screen.findByText('Corvella 0.2.0 · linux x86_64')).toBeTruthy();
    await act(async () => view.settle(ok(signedOut)));
    expect(screen.queryByText('Starting…')).toBeNull();
    expect(screen.getByRole('heading', { name: 'Sign in to Corvella' })).toBeTruthy();
    expect(document.querySelector('main')!.className).toBe('gate');
    expect(bridge.calls.map((c) => c.cmd)).toEqual(['session_view', 'about']);
  });

  it('shows a failed session view as the sentence only, with an empty footer when about fails', async () => {
    fakeBridge({ session_view: failure('network'), about: failure('settings') });
    render(<App />);
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toBe('corvella.app could not be reached. Check the connection and try again.');
    expect(screen.queryByText('Starting…')).toBeNull();
    expect(document.querySelector('footer')!.textContent).toBe('');
    expect(screen.queryByRole('form')).toBeNull();
  });

  const names: Array<[string, Record<string, unknown> | null, string]> = [
    ['the display name', { display_name: 'Ada', email: 'ada@example.com' }, 'Ada'],
    ['the e-mail address when the name is empty', { display_name: '', email: 'ada@example.com' }, 'ada@example.com'],
    ['"your account" with neither', { display_name: null, email: '' }, 'your account'],
    ['"your account" with no account at all', null, 'your account'],
  ];
  it.each(names)('signed in: the sidebar foot names %s', async (_, account, want) => {
    fakeBridge({ session_view: ok(signedIn(account)), about: ok(about) });
    render(<App />);
    const nav = await screen.findByRole('navigation', { name: 'Sections' });
    await screen.findByText(/Version 0\.2\.0/);
    expect(nav.querySelector('.side-foot')!.textContent).toBe(`Signed in as ${want}Version 0.2.0`);
    expect(document.querySelector('main')!.className).toBe('shell');
    expect(document.querySelector('footer')).toBeNull();
  });
});

describe('the shell', () => {
  async function shell(view = signedIn({ display_name: 'Ada' })) {
    const bridge = fakeBridge({
      session_view: ok(view),
      about: ok(about),
      identity_view: ok({ required: false, method: null, verified: true, check: null }),
    });
    render(<App />);
    await screen.findByRole('navigation', { name: 'Sections' });
    return bridge;
  }
  const board = (key: string) => document.querySelector(`.board[data-section=${key}]`) as HTMLElement;

  it('has the nine sections in order, starts at This computer and mounts every board', async () => {
    await shell();
    const tabs = within(screen.getByRole('navigation')).getAllByRole('button');
    expect(tabs.map((t) => t.textContent)).toEqual([
      'This computer', 'Drunes', 'Devices', 'Wallet', 'Hardware', 'Models', 'Ask a model', 'Free chat', 'Settings',
    ]);
    expect(tabs[0].className).toBe('tab on');
    expect(tabs[0].getAttribute('aria-current')).toBe('page');
    expect(document.querySelectorAll('.board')).toHaveLength(9);
    expect([...document.querySelectorAll('.board')].filter((b) => !(b as HTMLElement).hidden)).toEqual([board('computer')]);

    fireEvent.click(tabs[8]);
    expect(board('settings').hidden).toBe(false);
    expect(board('computer').hidden).toBe(true);
    expect(tabs[8].className).toBe('tab on');
    expect(tabs[0].className).toBe('tab');
    expect(tabs[0].getAttribute('aria-current')).toBeNull();
  });

  it("keeps a hidden screen's state and reads its data again when it is shown", async () => {
    const bridge = await shell();
    const wallet = {
      wallet: {
        balances: { purchased: 0, promotional: 0, held: 0, pending_earnings: 0, settled_earnings: 2500 },
        spendable: 0, subcredits_per_credit: 1000, repeat: null,
      },
      history: [],
    };
    bridge.answer('wallet_view', ok(wallet));
    expect(bridge.of('wallet_view')).toHaveLength(0);
    fireEvent.click(screen.getByRole('button', { name: 'Wallet' }));
    const amount = (await screen.findByLabelText('Convert to spendable credits')) as HTMLInputElement;
    fireEvent.change(amount, { target: { value: '1.2' } });
    fireEvent.click(screen.getByRole('button', { name: 'Devices' }));
    expect(board('wallet').hidden).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Wallet' }));
    await vi.waitFor(() => expect(bridge.of('wallet_view')).toHaveLength(2));
    expect((screen.getByLabelText('Convert to spendable credits') as HTMLInputElement).value).toBe('1.2');
  });

  it('shows the offline notice on the computer board only', async () => {
    await shell(signedIn({ email: 'a@b.c' }, true));
    const text = 'corvella.app cannot be reached right now. What is shown may be out of date.';
    expect(within(board('computer')).getByText(text).className).toBe('notice');
    expect(screen.getAllByText(text)).toHaveLength(1);
  });

  it('has no offline notice while the service answers', async () => {
    await shell();
    expect(screen.queryByText(/cannot be reached right now/)).toBeNull();
  });

  it('signs out to the gate, and shows a failed sign-out in the settings section', async () => {
    const bridge = await shell();
    bridge.answer('sign_out', failure('credential_store'));
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    fireEvent.click(screen.getByRole('button', { name: 'Sign out' }));
    const alert = await within(board('settings')).findByRole('alert');
    expect(alert.textContent).toBe("This computer's credential store refused to keep the sign-in. Nothing was saved.");

    bridge.answer('sign_out', ok(signedOut));
    fireEvent.click(screen.getByRole('button', { name: 'Sign out' }));
    expect(await screen.findByRole('heading', { name: 'Sign in to Corvella' })).toBeTruthy();
    expect(screen.queryByRole('navigation')).toBeNull();
    expect(document.querySelector('footer')!.textContent).toBe('Corvella 0.2.0 · linux x86_64');
  });
});
