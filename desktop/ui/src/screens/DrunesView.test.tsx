// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { DruneDetail, DrunesSummary } from '../lib/types';
import { failure, fakeBridge, held, ok, removeBridge } from '../testing/fakeBridge';
import { DrunesView } from './DrunesView';

const machine = (over: Record<string, unknown> = {}) => ({
  kind: null, name: 'box', ready: true, not_ready: null, device_id: 'dev-2', lease_id: null, ...over,
});
const home: DruneDetail = {
  id: 'd1', name: 'Home', public: false,
  machines: [
    machine({ name: 'studio', device_id: 'dev-1' }),
    machine({ name: null, device_id: 'dev-2', ready: false, not_ready: 'driver too old' }),
    machine({ kind: 'rented', name: 'cloud-a', device_id: null, lease_id: 'l1', ready: false }),
  ],
};
const lab: DruneDetail = { id: 'd2', name: 'Lab', public: true, machines: [] };
const summary = (drunes: DruneDetail[], thisDevice: string | null = 'dev-1'): DrunesSummary => ({ drunes, this_device: thisDevice });
const device = (id: string, name: string | null, kind: string | null = null) => ({
  id, kind, name, platform: 'linux', approval: null, online: true, state: null, last_seen_at: null,
});
const devices = {
  devices: [device('dev-1', 'studio'), device('dev-2', null), device('dev-3', 'spare'), device('ph-1', 'phone', 'phone')],
  this_device: 'dev-1',
};

afterEach(() => {
  cleanup();
  removeBridge();
});

const settle = () => act(async () => {});
const card = (name: string) => screen.getByRole('heading', { name }).closest('section') as HTMLElement;
const enabledButtons = () =>
  Array.from(document.querySelectorAll('button')).filter((b) => !b.disabled).map((b) => b.textContent);

describe('DrunesView', () => {
  it('reads drunes and devices each time it is shown, and nothing while hidden', async () => {
    const bridge = fakeBridge({ drunes_view: ok(summary([home])), devices_view: ok(devices) });
    const { rerender } = render(<DrunesView active={false} />);
    await settle();
    expect(bridge.calls).toHaveLength(0);
    rerender(<DrunesView active />);
    await settle();
    expect(bridge.calls.map((c) => c.cmd)).toEqual(['drunes_view', 'devices_view']);
    rerender(<DrunesView active={false} />);
    rerender(<DrunesView active />);
    await settle();
    expect(bridge.calls).toHaveLength(4);
  });

  it('shows each drune\'s machines, pills and the computers it can take', async () => {
    fakeBridge({ drunes_view: ok(summary([home, lab])), devices_view: ok(devices) });
    render(<DrunesView active />);
    await settle();
    const homeCard = card('Home');
    expect(within(homeCard).getByText('Private').className).toBe('pill');
    expect(within(homeCard).getByText('This computer is here').className).toBe('pill ok');
    expect(Array.from(homeCard.querySelectorAll('li > span')).map((s) => s.textContent)).toEqual([
      'studio · this computer · yours · ready',
      'Unnamed · yours · not ready: driver too old',
      'cloud-a · rented · not ready',
    ]);
    expect(within(homeCard).getAllByRole('button', { name: 'Take out' })).toHaveLength(2);
    expect(within(homeCard).queryByText('Put this computer here')).toBeNull();
    const homeChoices = within(homeCard).getByLabelText('A computer to add to Home') as HTMLSelectElement;
    expect(Array.from(homeChoices.options).map((o) => o.textContent)).toEqual(['Add another computer…', 'spare']);

    const labCard = card('Lab');
    expect(within(labCard).getByText('Public')).toBeTruthy();
    expect(within(labCard).getByText('No machine is in this drune yet.')).toBeTruthy();
    const labChoices = within(labCard).getByLabelText('A computer to add to Lab') as HTMLSelectElement;
    expect(Array.from(labChoices.options).map((o) => o.textContent)).toEqual(['Add another computer…', 'Unnamed', 'spare']);
    expect(screen.getByLabelText('Create another drune')).toBeTruthy();
  });

  it('without this computer\'s id: the pairing notice, no "Put this computer here", no mark', async () => {
    fakeBridge({ drunes_view: ok(summary([home], null)), devices_view: failure('network') });
    render(<DrunesView active />);
    await settle();
    expect(screen.getByText('This computer is not paired yet. Pair it on This computer, then put it in a drune here.')).toBeTruthy();
    expect(screen.queryByText('Put this computer here')).toBeNull();
    expect(screen.queryByText(/this computer$/)).toBeNull();
    expect(screen.queryByRole('combobox')).toBeNull();
  });

  it('creates the first drune, holds every button while it runs and empties the field after', async () => {
    const creating = held();
    const bridge = fakeBridge({ drunes_view: ok(summary([], 'dev-1')), devices_view: ok(devices), drune_create: creating.answer });
    render(<DrunesView active />);
    await settle();
    const field = screen.getByLabelText('Create my free drune') as HTMLInputElement;
    const create = screen.getByRole('button', { name: 'Create drune' }) as HTMLButtonElement;
    fireEvent.change(field, { target: { value: '   ' } });
    expect(create.disabled).toBe(true);
    fireEvent.change(field, { target: { value: ' Lab ' } });
    fireEvent.click(create);
    await settle();
    expect(bridge.of('drune_create')[0].args).toEqual({ name: ' Lab ' });
    expect(enabledButtons()).toEqual([]);
    await act(async () => creating.settle(ok(summary([lab]))));
    expect(field.value).toBe('');
    expect(screen.getByLabelText('Create another drune')).toBe(field);
    expect(screen.getByRole('button', { name: 'Put this computer here' })).toBeTruthy();
  });

  it('puts this computer in a drune and says so, until the next action starts', async () => {
    const moved = summary([{ ...lab, machines: [machine({ name: 'studio', device_id: 'dev-1' })] }]);
    const bridge = fakeBridge({ drunes_view: ok(summary([lab])), devices_view: ok(devices), drune_member: ok(moved) });
    render(<DrunesView active />);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Put this computer here' }));
    await settle();
    expect(bridge.of('drune_member')[0].args).toEqual({ druneId: 'd2', deviceId: 'dev-1', add: true });
    expect(screen.getByRole('status').textContent).toBe('This computer is now in Lab.');
    expect(screen.getByText('This computer is here')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Take out' }));
    await settle();
    expect(bridge.of('drune_member')[1].args).toEqual({ druneId: 'd2', deviceId: 'dev-1', add: false });
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('adds a chosen computer and sets the choice back', async () => {
    const bridge = fakeBridge({ drunes_view: ok(summary([lab])), devices_view: ok(devices), drune_member: ok(summary([lab])) });
    render(<DrunesView active />);
    await settle();
    const choices = screen.getByLabelText('A computer to add to Lab') as HTMLSelectElement;
    const add = screen.getByRole('button', { name: 'Add' }) as HTMLButtonElement;
    expect(add.disabled).toBe(true);
    fireEvent.change(choices, { target: { value: 'dev-3' } });
    fireEvent.click(add);
    await settle();
    expect(bridge.of('drune_member')[0].args).toEqual({ druneId: 'd2', deviceId: 'dev-3', add: true });
    expect(choices.value).toBe('');
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('keeps a failed rename open with its text, reads again, and closes a successful one', async () => {
    const bridge = fakeBridge({
      drunes_view: ok(summary([lab])), devices_view: ok(devices), drune_rename: failure('bad_label'),
    });
    render(<DrunesView active />);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Rename' }));
    const field = screen.getByLabelText('New name') as HTMLInputElement;
    expect(field.value).toBe('Lab');
    expect(document.activeElement).toBe(field);
    fireEvent.change(field, { target: { value: 'x'.repeat(81) } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('A name is 1 to 80 characters.');
    expect((screen.getByLabelText('New name') as HTMLInputElement).value).toBe('x'.repeat(81));
    expect(bridge.of('drunes_view')).toHaveLength(2);

    bridge.answer('drune_rename', ok(summary([{ ...lab, name: 'Studio' }])));
    fireEvent.change(field, { target: { value: 'Studio' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await settle();
    expect(screen.queryByLabelText('New name')).toBeNull();
    expect(screen.getByRole('heading', { name: 'Studio' })).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('confirms a deletion inside the card; "Keep it" sends nothing, a failure keeps it open', async () => {
    const bridge = fakeBridge({ drunes_view: ok(summary([lab])), devices_view: ok(devices), drune_delete: failure('not_found', 404) });
    render(<DrunesView active />);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Delete…' }));
    expect(screen.getByText(/^Delete “Lab”\?/).textContent).toBe(
      'Delete “Lab”? Its machines stay on your account and keep running what they run.',
    );
    expect(screen.getByRole('button', { name: 'Delete drune' }).className).toBe('danger');
    fireEvent.click(screen.getByRole('button', { name: 'Keep it' }));
    expect(screen.queryByText(/^Delete “Lab”/)).toBeNull();
    expect(bridge.of('drune_delete')).toHaveLength(0);

    fireEvent.click(screen.getByRole('button', { name: 'Delete…' }));
    fireEvent.click(screen.getByRole('button', { name: 'Delete drune' }));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('corvella.app no longer has that. The list was read again.');
    expect(screen.getByRole('button', { name: 'Delete drune' })).toBeTruthy();

    bridge.answer('drune_delete', ok(summary([])));
    fireEvent.click(screen.getByRole('button', { name: 'Delete drune' }));
    await settle();
    expect(screen.queryByRole('heading', { name: 'Lab' })).toBeNull();
  });

  it('shows a failed first read in place of "Looking…", and above the drunes after that', async () => {
    const bridge = fakeBridge({ drunes_view: failure('unauthenticated', 401), devices_view: ok(devices) });
    const { rerender } = render(<DrunesView active />);
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('You are signed out. Sign in and try again.');
    expect(screen.queryByText('Looking…')).toBeNull();
    bridge.answer('drunes_view', ok(summary([lab])));
    rerender(<DrunesView active={false} />);
    rerender(<DrunesView active />);
    await settle();
    expect(screen.queryByRole('alert')).toBeNull();
    bridge.answer('drunes_view', failure('network'));
    rerender(<DrunesView active={false} />);
    rerender(<DrunesView active />);
    await settle();
    expect(screen.getByRole('alert')).toBeTruthy();
    expect(screen.getByRole('heading', { name: 'Lab' })).toBeTruthy();
  });
});
