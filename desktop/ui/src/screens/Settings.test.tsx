// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { App } from '../App';
import { err, failure, fakeBridge, held, ok, removeBridge } from '../testing/fakeBridge';
import { DeleteAccountCard } from './DeleteAccountCard';
import { IdentityCheckCard } from './IdentityCheckCard';
import { UninstallCard } from './UninstallCard';
import { UninstallResult } from './UninstallResult';
import { CHECK_EVERY_MS, UpdatesCard } from './UpdatesCard';

const about = (extra: Record<string, unknown> = {}) => ({
  version: '0.2.0', system: 'linux', processor: 'x86_64', start_at_login: false, computer_name: 'box',
  crash_reports: true, report_address: true, can_update: true, ...extra,
});
const signedIn = { signed_in: true, account: { id: 'a', email: 'a@b.c', display_name: 'Ada', confirmed: true }, server: 'https://api.test', offline: false };
const identity = (extra: Record<string, unknown> = {}) => ({ required: true, method: null, verified: false, check: null, ...extra });

afterEach(() => {
  cleanup();
  removeBridge();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const box = (name: string) => screen.getByRole('checkbox', { name }) as HTMLInputElement;

async function settings(aboutReply: ReturnType<typeof ok>, extra: Record<string, unknown> = {}) {
  const bridge = fakeBridge({
    session_view: ok(signedIn),
    about: aboutReply,
    identity_view: ok(identity({ verified: true })),
    update_check: ok(null),
    ...extra,
  } as never);
  render(<App />);
  fireEvent.click(await screen.findByRole('button', { name: 'Settings' }));
  return bridge;
}

describe('the Account and Settings cards', () => {
  it('with about failed: both boxes unticked and disabled, "…" for the version, no check at all', async () => {
    const bridge = await settings(failure('settings'));
    await screen.findByText('Identity check');
    expect(box('Start Corvella when I log in').checked).toBe(false);
    expect(box('Start Corvella when I log in').disabled).toBe(true);
    expect(box('Send crash reports').disabled).toBe(true);
    expect(screen.getByText('This is version ….')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Check for updates' })).toBeNull();
    expect(bridge.of('update_check')).toHaveLength(0);
  });

  it('shows who is signed in and where', async () => {
    await settings(ok(about()));
    const card = screen.getByRole('heading', { name: 'Account' }).parentElement!;
    expect(within(card).getByText('Ada').tagName).toBe('STRONG');
    expect(within(card).getByText('https://api.test')).toBeTruthy();
  });

  it('names a build without a report address or an update key', async () => {
    await settings(ok(about({ report_address: false, can_update: false })));
    expect(await screen.findByText(/This build has no address to send reports to, so none are sent\.$/)).toBeTruthy();
    expect(screen.getByText('This is version 0.2.0. This build has no update key built in, so it cannot update itself.')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Check for updates' })).toBeNull();
  });

  it('a box shows what the program answered: a plain-text refusal as it is, the box unchanged', async () => {
    const bridge = await settings(ok(about()), { set_start_at_login: err('the autostart folder is not a folder') });
    await vi.waitFor(() => expect(box('Start Corvella when I log in').disabled).toBe(false));
    fireEvent.click(box('Start Corvella when I log in'));
    const board = document.querySelector('.board[data-section=settings]') as HTMLElement;
    expect((await within(board).findByRole('alert')).textContent).toBe('the autostart folder is not a folder');
    expect(box('Start Corvella when I log in').checked).toBe(false);
    expect(bridge.of('set_start_at_login')[0].args).toEqual({ on: true });

    // Trying again clears the error; the answer, not the click, ticks the box.
    const answer = held();
    bridge.answer('set_start_at_login', answer.answer);
    fireEvent.click(box('Start Corvella when I log in'));
    expect(within(board).queryByRole('alert')).toBeNull();
    expect(box('Start Corvella when I log in').checked).toBe(false);
    await act(async () => answer.settle(ok(true)));
    expect(box('Start Corvella when I log in').checked).toBe(true);

    bridge.answer('set_crash_reports', ok(false));
    fireEvent.click(box('Send crash reports'));
    await vi.waitFor(() => expect(box('Send crash reports').checked).toBe(false));
    expect(bridge.of('set_crash_reports')[0].args).toEqual({ on: false });
    expect(box('Start Corvella when I log in').checked).toBe(true);
  });

  it('both boxes clicked before either answer each keep what the program answered', async () => {
    const login = held();
    const reports = held();
    await settings(ok(about()), { set_start_at_login: login.answer, set_crash_reports: reports.answer });
    await vi.waitFor(() => expect(box('Start Corvella when I log in').disabled).toBe(false));
    fireEvent.click(box('Start Corvella when I log in'));
    fireEvent.click(box('Send crash reports'));
    await act(async () => login.settle(ok(true)));
    expect(box('Start Corvella when I log in').checked).toBe(true);
    await act(async () => reports.settle(ok(false)));
    expect(box('Send crash reports').checked).toBe(false);
    expect(box('Start Corvella when I log in').checked).toBe(true);
  });
});

describe('UpdatesCard', () => {
  const update = { version: '0.3.0', current: '0.2.0', notes: 'Fixes.\n  Faster.' };

  it('an asked check with nothing new says so; a later timed check finds one', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const bridge = fakeBridge({ update_check: ok(null) });
    render(<UpdatesCard about={about()} />);
    // Testing Library's waiting, not vi.waitFor: that one moves the faked clock on as it polls.
    await waitFor(() => expect(bridge.of('update_check')).toHaveLength(1));
    fireEvent.click(button('Check for updates'));
    expect(button('Checking…').disabled).toBe(true);
    expect(await screen.findByText('This is the newest version.')).toBeTruthy();

    bridge.answer('update_check', ok(update));
    await act(async () => vi.advanceTimersByTime(CHECK_EVERY_MS - 1));
    expect(bridge.of('update_check')).toHaveLength(2);
    await act(async () => vi.advanceTimersByTime(1));
    expect(await screen.findByText('Version 0.3.0 is available.')).toBeTruthy();
    expect(bridge.of('update_check')).toHaveLength(3);
    expect(screen.getByText(/^Fixes\./).textContent).toBe('Fixes.\n  Faster.');
    expect(screen.queryByRole('button', { name: 'Check for updates' })).toBeNull();
    expect(button('Update and restart')).toBeTruthy();
  });

  it('a failed asked check shows its sentence; a failed silent one nothing', async () => {
    const bridge = fakeBridge({ update_check: failure('update_network') });
    render(<UpdatesCard about={about()} />);
    // Looked at once the silent check has been answered and its answer taken in.
    await vi.waitFor(() => expect(bridge.of('update_check')).toHaveLength(1));
    await act(async () => {});
    expect(screen.queryByRole('alert')).toBeNull();
    expect(button('Check for updates').disabled).toBe(false);
    fireEvent.click(button('Check for updates'));
    expect((await screen.findByRole('alert')).textContent).toBe(
      'The update could not be fetched. Check the connection and try again.',
    );
    expect(button('Check for updates').disabled).toBe(false);
  });

  it('keeps a release found when a later timed check fails', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const bridge = fakeBridge({ update_check: ok(update) });
    render(<UpdatesCard about={about()} />);
    expect(await screen.findByText('Version 0.3.0 is available.')).toBeTruthy();
    bridge.answer('update_check', failure('update_network'));
    await act(async () => vi.advanceTimersByTime(CHECK_EVERY_MS));
    expect(bridge.of('update_check')).toHaveLength(2);
    await act(async () => {});
    expect(screen.getByText('Version 0.3.0 is available.')).toBeTruthy();
    expect(button('Update and restart').disabled).toBe(false);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('shows the download as it goes, with a bar only when the size is known, and a failure brings the button back', async () => {
    const install = held();
    const bridge = fakeBridge({ update_check: ok(update), update_install: install.answer });
    render(<UpdatesCard about={about()} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Update and restart' }));
    expect(screen.getByText('Starting…')).toBeTruthy();
    await vi.waitFor(() => expect(bridge.of('update_install')).toHaveLength(1));
    const channel = (bridge.of('update_install')[0].args.progress as { __corvellaChannel: number }).__corvellaChannel;

    act(() => bridge.deliver(channel, 0, [12345678, null]));
    expect(screen.getByText(/^Downloading/).textContent).toBe('Downloading… 12 MB');
    expect(document.querySelector('progress')).toBeNull();
    act(() => bridge.deliver(channel, 1, [20000000, 50000000]));
    expect(screen.getByText(/^Downloading/).textContent).toBe('Downloading… 20 MB of 50 MB');
    const bar = screen.getByLabelText('Downloading the update') as HTMLProgressElement;
    expect([bar.max, bar.value]).toEqual([50000000, 20000000]);

    await act(async () => {
      bridge.end(channel, 2);
      install.settle(failure('update_signature'));
    });
    expect(screen.getByRole('alert').textContent).toBe(
      "The update's signature did not match, so it was thrown away. Nothing was installed.",
    );
    expect(button('Update and restart')).toBeTruthy();
    expect(screen.queryByText(/^Downloading/)).toBeNull();
  });
});

describe('UninstallCard', () => {
  const report = { removed: ['a'], kept: [], failed: [], app: null, app_note: null };

  const endings: Array<[string, boolean, string]> = [
    ['ticked', true, 'The agent on this computer did not answer. Try again in a moment. Nothing was removed. You can untick "Remove this computer from my account" and remove it later on corvella.app.'],
    ['unticked', false, 'The agent on this computer did not answer. Try again in a moment. Nothing was removed.'],
  ];
  it.each(endings)('a failure with the account box %s', async (_, fromAccount, want) => {
    const bridge = fakeBridge({ uninstall: failure('agent_silent') });
    render(<UninstallCard onGone={vi.fn()} />);
    fireEvent.click(button('Uninstall Corvella…'));
    expect(box('Remove this computer from my account').checked).toBe(true);
    expect(box('Delete the downloaded model files too').checked).toBe(false);
    if (!fromAccount) fireEvent.click(box('Remove this computer from my account'));
    fireEvent.click(button('Uninstall now'));
    expect((await screen.findByRole('alert')).textContent).toBe(want);
    expect(bridge.of('uninstall')[0].args).toEqual({ choices: { delete_models: false, remove_from_account: fromAccount } });
    expect(button('Uninstall now').disabled).toBe(false);
  });

  it('is busy while it runs and hands the report up', async () => {
    const answer = held();
    const bridge = fakeBridge({ uninstall: answer.answer });
    const onGone = vi.fn();
    render(<UninstallCard onGone={onGone} />);
    fireEvent.click(button('Uninstall Corvella…'));
    fireEvent.click(box('Delete the downloaded model files too'));
    fireEvent.click(button('Uninstall now'));
    expect(button('Uninstalling…').disabled).toBe(true);
    expect(button('Cancel').disabled).toBe(true);
    expect(box('Delete the downloaded model files too').disabled).toBe(true);
    await act(async () => answer.settle(ok(report)));
    expect(onGone).toHaveBeenCalledWith(report);
    expect(bridge.of('uninstall')[0].args).toEqual({ choices: { delete_models: true, remove_from_account: true } });
  });

  it('Cancel closes the card, clears the error and keeps the boxes', async () => {
    fakeBridge({ uninstall: failure('settings') });
    render(<UninstallCard onGone={vi.fn()} />);
    fireEvent.click(button('Uninstall Corvella…'));
    fireEvent.click(box('Delete the downloaded model files too'));
    fireEvent.click(button('Uninstall now'));
    await screen.findByRole('alert');
    fireEvent.click(button('Cancel'));
    expect(screen.queryByRole('checkbox')).toBeNull();
    fireEvent.click(button('Uninstall Corvella…'));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(box('Delete the downloaded model files too').checked).toBe(true);
  });
});

describe('after an uninstall', () => {
  it('the page shows only the result, and a full result has no alert', async () => {
    fakeBridge({
      session_view: ok(signedIn),
      about: ok(about({ can_update: false })),
      identity_view: ok(identity()),
      uninstall: ok({ removed: ['Settings', 'Logs'], kept: ['Model files in /m'], failed: [], app: 'left', app_note: 'Remove the package yourself.' }),
      quit: ok(null),
    });
    render(<App />);
    fireEvent.click(await screen.findByRole('button', { name: 'Settings' }));
    fireEvent.click(button('Uninstall Corvella…'));
    fireEvent.click(button('Uninstall now'));
    expect((await screen.findByRole('heading', { level: 1 })).textContent).toBe('Corvella was uninstalled');
    expect(screen.queryByRole('navigation')).toBeNull();
    expect(document.querySelector('footer')).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(document.querySelector('main')!.className).toBe('gate');
    expect(screen.getAllByRole('listitem').map((li) => li.textContent)).toEqual(['Settings', 'Logs', 'Model files in /m']);
    expect(screen.getByText('Remove the package yourself.').className).toBe('notice');
  });

  it('names what could not be removed, and Quit calls quit', async () => {
    const bridge = fakeBridge({ quit: ok(null) });
    render(<UninstallResult done={{ removed: [], kept: [], failed: ['The log folder'], app: null, app_note: null }} />);
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Corvella was partly uninstalled');
    expect(screen.getByRole('alert').textContent).toBe('Could not be removedThe log folder');
    expect(screen.queryByRole('heading', { name: 'Removed' })).toBeNull();
    fireEvent.click(button('Quit Corvella'));
    await vi.waitFor(() => expect(bridge.of('quit')).toHaveLength(1));
  });
});

describe('IdentityCheckCard', () => {
  it('reads when shown; a refused check shows its reason and no take-back', async () => {
    const bridge = fakeBridge({
      identity_view: ok(identity({ check: { id: 'c1', status: 'revoked', method: null, reason: 'Blurry photo', submitted_at: null } })),
    });
    const { rerender } = render(<IdentityCheckCard active={false} />);
    expect(bridge.calls).toHaveLength(0);
    rerender(<IdentityCheckCard active />);
    expect((await screen.findByText('Not accepted')).className).toBe('pill warn');
    expect(screen.getByText('Reason given: Blurry photo')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Take back my request' })).toBeNull();
    expect(screen.getByText('corvella.app/gpu/account/identity').tagName).toBe('CODE');
  });

  const pills: Array<[string, Record<string, unknown>, string, string]> = [
    ['verified', { verified: true, required: false }, 'Verified', 'pill ok'],
    ['no check', {}, 'Not checked', 'pill'],
    ['pending', { check: { id: 'c1', status: 'pending', method: null, reason: null, submitted_at: null } }, 'Waiting for review', 'pill warn'],
  ];
  it.each(pills)('pill when %s', async (_, extra, word, tone) => {
    fakeBridge({ identity_view: ok(identity(extra)) });
    render(<IdentityCheckCard active />);
    expect((await screen.findByText(word)).className).toBe(tone);
  });

  it('takes back a pending request, busy meanwhile; copies the address', async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    vi.stubGlobal('navigator', { clipboard: { writeText } });
    const answer = held();
    const bridge = fakeBridge({
      identity_view: ok(identity({ check: { id: 'c-9', status: 'pending', method: null, reason: null, submitted_at: null } })),
      identity_cancel: answer.answer,
    });
    render(<IdentityCheckCard active />);
    fireEvent.click(await screen.findByRole('button', { name: 'Take back my request' }));
    expect(button('Taking back…').disabled).toBe(true);
    await act(async () => answer.settle(ok(identity({ required: false }))));
    expect(bridge.of('identity_cancel')[0].args).toEqual({ checkId: 'c-9' });
    expect(screen.getByText('Not checked')).toBeTruthy();
    expect(screen.getByText('No identity check is asked for right now.')).toBeTruthy();

    fireEvent.click(button('Copy the address'));
    await screen.findByRole('button', { name: 'Copied' });
    expect(writeText).toHaveBeenCalledWith('https://corvella.app/gpu/account/identity');
  });

  it('a failed read keeps what was shown', async () => {
    const bridge = fakeBridge({ identity_view: ok(identity()) });
    const { rerender } = render(<IdentityCheckCard active />);
    await screen.findByText('Not checked');
    bridge.answer('identity_view', failure('network'));
    rerender(<IdentityCheckCard active={false} />);
    rerender(<IdentityCheckCard active />);
    expect((await screen.findByRole('alert')).textContent).toMatch(/could not be reached/);
    expect(screen.getByText('Not checked')).toBeTruthy();
  });
});

describe('DeleteAccountCard', () => {
  const deletion = (extra: Record<string, unknown> = {}) => ({
    can_delete: true, reasons: [], detail: null, forfeits: { purchased: 0, promotional: 0 }, ...extra,
  });

  const forfeits: Array<[number, number, string]> = [
    [0, 0, 'gives up no credits: none are left.'],
    [1000, 500, 'gives up 1.5 credits that are left.'],
  ];
  it.each(forfeits)('forfeits %d and %d read "%s"', async (purchased, promotional, want) => {
    fakeBridge({ deletion_view: ok(deletion({ forfeits: { purchased, promotional } })) });
    render(<DeleteAccountCard onView={vi.fn()} />);
    fireEvent.click(button('Delete my account…'));
    expect(await screen.findByText(want)).toBeTruthy();
  });

  it('asks for the word, deletes and hands the signed-out view up', async () => {
    const look = held();
    const signedOut = { signed_in: false, account: null, server: 's', offline: false };
    const bridge = fakeBridge({ deletion_view: look.answer, delete_account: ok(signedOut) });
    const onView = vi.fn();
    render(<DeleteAccountCard onView={onView} />);
    fireEvent.click(button('Delete my account…'));
    expect(button('Looking…').disabled).toBe(true);
    await act(async () => look.settle(ok(deletion())));
    const word = screen.getByLabelText('Type the word delete to go on') as HTMLInputElement;
    for (const [typed, enabled] of [['deleted', false], ['', false], [' Delete ', true]] as const) {
      fireEvent.change(word, { target: { value: typed } });
      expect(button('Delete my account').disabled, typed).toBe(!enabled);
    }
    fireEvent.click(button('Delete my account'));
    await vi.waitFor(() => expect(onView).toHaveBeenCalledWith(signedOut));
    expect(bridge.of('delete_account')[0].args).toEqual({ confirm: 'delete' });
  });

  it('a refused deletion reads the record again and turns to the cannot-delete form', async () => {
    const bridge = fakeBridge({ deletion_view: ok(deletion()), delete_account: failure('account_busy', 409) });
    render(<DeleteAccountCard onView={vi.fn()} />);
    fireEvent.click(button('Delete my account…'));
    fireEvent.change(await screen.findByLabelText('Type the word delete to go on'), { target: { value: 'delete' } });
    bridge.answer('deletion_view', ok(deletion({ can_delete: false, reasons: ['lease'], detail: null })));
    fireEvent.click(button('Delete my account'));
    expect((await screen.findByRole('alert')).textContent).toBe(
      'The account cannot be deleted while something is live or owed. Nothing was changed.',
    );
    expect(screen.getByText('Your account cannot be deleted right now.').className).toBe('notice');
    expect(screen.getByText('Something on the account is still live or owed.')).toBeTruthy();
    expect(screen.queryByText('lease')).toBeNull();
    fireEvent.click(button('Close'));
    expect(button('Delete my account…')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('Keep my account closes the card and forgets the typed word', async () => {
    fakeBridge({ deletion_view: ok(deletion()) });
    render(<DeleteAccountCard onView={vi.fn()} />);
    fireEvent.click(button('Delete my account…'));
    fireEvent.change(await screen.findByLabelText('Type the word delete to go on'), { target: { value: 'delete' } });
    fireEvent.click(button('Keep my account'));
    fireEvent.click(button('Delete my account…'));
    expect(((await screen.findByLabelText('Type the word delete to go on')) as HTMLInputElement).value).toBe('');
  });
});
