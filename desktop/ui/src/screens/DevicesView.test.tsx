// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Device } from '../lib/types';
import { failure, fakeBridge, held, ok, removeBridge } from '../testing/fakeBridge';
import { AddComputerCard, DevicesView, codeCount, deviceStatusText } from './DevicesView';

const device = (over: Partial<Device> = {}): Device => ({
  id: 'dev-2', kind: null, name: 'spare', platform: 'linux', approval: 'approved', online: false, state: null,
  last_seen_at: null, ...over,
});
const listed = {
  devices: [
    device({ id: 'dev-1', name: 'studio', online: true, state: 'busy' }),
    device({ id: 'ph-1', kind: 'phone', name: null, platform: null, approval: 'odd' }),
    device({ approval: 'quarantined' }),
  ],
  this_device: 'dev-1',
};

afterEach(() => {
  cleanup();
  removeBridge();
  vi.unstubAllGlobals();
});

const settle = () => act(async () => {});
const row = (name: string) => screen.getByRole('heading', { name: new RegExp(`^${name}`) }).closest('.model') as HTMLElement;

describe('device vocabularies', () => {
  const lines: Array<[string, Partial<Device>, string]> = [
    ['online with a state', { online: true, state: 'idle' }, 'Online · idle'],
    ['online with an empty state', { online: true, state: '' }, 'Online'],
    ['never connected', { last_seen_at: null }, 'Never connected'],
    ['never connected, empty', { last_seen_at: '' }, 'Never connected'],
    ['an unreadable moment', { last_seen_at: 'yesterday-ish' }, 'Offline'],
  ];
  it.each(lines)('deviceStatusText: %s', (_, over, want) => {
    expect(deviceStatusText(device(over))).toBe(want);
  });

  it('deviceStatusText gives the last moment seen in the user\'s own style', () => {
    const at = '2026-12-01T18:30:00Z';
    const local = new Date(at).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
    expect(deviceStatusText(device({ last_seen_at: at }))).toBe(`Offline · last seen ${local}`);
  });

  const counts: Array<[string, number]> = [['3', 3], ['0', 1], ['', 1], ['abc', 1], ['15', 10], ['-2', 1], ['10', 10]];
  it.each(counts)('the code count for %j is %d', (typed, want) => expect(codeCount(typed)).toBe(want));
});

describe('DevicesView', () => {
  it('reads when shown and lists every device with its kind, connection and review', async () => {
    const bridge = fakeBridge({ devices_view: ok(listed) });
    const { rerender } = render(<DevicesView active={false} />);
    await settle();
    expect(bridge.calls).toHaveLength(0);
    expect(screen.getByText('Looking…')).toBeTruthy();
    rerender(<DevicesView active />);
    await settle();

    const mine = row('studio');
    expect(mine.querySelector('h3')!.textContent).toBe('studio · this computer');
    expect(mine.querySelector('p.small')!.textContent).toBe('Computer · linux · Online · busy');
    expect(within(mine).getByText('Approved').className).toBe('pill ok');
    expect(within(mine).getByRole('button', { name: 'Rename' })).toBeTruthy();
    expect(within(mine).queryByRole('button', { name: 'Remove…' })).toBeNull();
    expect(within(mine).getByText('To take this computer off your account, use Unpair on This computer.')).toBeTruthy();

    const phone = row('Unnamed');
    expect(phone.querySelector('p.small')!.textContent).toBe('Phone · Never connected');
    expect(phone.querySelector('.pill')).toBeNull();
    expect(within(phone).getByRole('button', { name: 'Remove…' })).toBeTruthy();

    expect(within(row('spare')).getByText('Needs a new test').className).toBe('pill warn');
  });

  it('says when there is no device, and shows a failed read in place of "Looking…"', async () => {
    const bridge = fakeBridge({ devices_view: failure('network') });
    const { rerender } = render(<DevicesView active />);
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('corvella.app could not be reached. Check the connection and try again.');
    expect(screen.queryByText('Looking…')).toBeNull();
    bridge.answer('devices_view', ok({ devices: [], this_device: null }));
    rerender(<DevicesView active={false} />);
    rerender(<DevicesView active />);
    await settle();
    expect(screen.getByText('No device yet. Pair this computer on This computer.')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('renames untrimmed, keeps a failed rename open and disables every row meanwhile', async () => {
    const renaming = held();
    const bridge = fakeBridge({ devices_view: ok(listed), device_rename: renaming.answer });
    render(<DevicesView active />);
    await settle();
    fireEvent.click(within(row('Unnamed')).getByRole('button', { name: 'Rename' }));
    const field = screen.getByLabelText('New name') as HTMLInputElement;
    expect(field.value).toBe('');
    expect(document.activeElement).toBe(field);
    expect((screen.getByRole('button', { name: 'Save' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(field, { target: { value: ' Pixel ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await settle();
    expect(bridge.of('device_rename')[0].args).toEqual({ deviceId: 'ph-1', name: ' Pixel ' });
    const rowButtons = Array.from(document.querySelectorAll('.model button')) as HTMLButtonElement[];
    expect(rowButtons.every((b) => b.disabled)).toBe(true);
    expect((screen.getByRole('button', { name: 'Get codes' }) as HTMLButtonElement).disabled).toBe(false);
    await act(async () => renaming.settle(failure('bad_label')));
    expect(screen.getByRole('alert').textContent).toBe('A name is 1 to 80 characters.');
    expect((screen.getByLabelText('New name') as HTMLInputElement).value).toBe(' Pixel ');
    expect(bridge.of('devices_view')).toHaveLength(2);
  });

  it('confirms a removal in the row, and closes the confirmation whether it works or not', async () => {
    const bridge = fakeBridge({ devices_view: ok(listed), device_remove: failure('this_computer') });
    render(<DevicesView active />);
    await settle();
    fireEvent.click(within(row('Unnamed')).getByRole('button', { name: 'Remove…' }));
    expect(screen.getByText(/^Remove “/).textContent).toBe(
      'Remove “this device” from your account? It stops working for you until it is added again. Its history stays in the books.',
    );
    expect(screen.getByRole('button', { name: 'Remove' }).className).toBe('danger');
    fireEvent.click(screen.getByRole('button', { name: 'Remove' }));
    await settle();
    expect(bridge.of('device_remove')[0].args).toEqual({ deviceId: 'ph-1' });
    expect(screen.getByRole('alert').textContent).toBe('This computer is removed with Unpair, on This computer.');
    expect(screen.queryByText(/^Remove “/)).toBeNull();

    bridge.answer('device_remove', ok({ ...listed, devices: listed.devices.filter((d) => d.id !== 'dev-2') }));
    fireEvent.click(within(row('spare')).getByRole('button', { name: 'Remove…' }));
    fireEvent.click(screen.getByRole('button', { name: 'Remove' }));
    await settle();
    expect(screen.queryByRole('heading', { name: 'spare' })).toBeNull();
  });
});

describe('AddComputerCard', () => {
  it('asks for the typed count, copies the codes one a line and drops them on "Done"', async () => {
    const asking = held();
    const writeText = vi.fn(async (_text: string) => {});
    vi.stubGlobal('navigator', { clipboard: { writeText } });
    const bridge = fakeBridge({ enrollment_codes: asking.answer });
    render(<AddComputerCard />);
    const count = screen.getByLabelText('Codes') as HTMLInputElement;
    fireEvent.change(count, { target: { value: '15' } });
    expect(count.value).toBe('10');
    fireEvent.change(count, { target: { value: '3' } });
    fireEvent.click(screen.getByRole('button', { name: 'Get codes' }));
    await settle();
    expect(bridge.of('enrollment_codes')[0].args).toEqual({ count: 3 });
    expect((screen.getByRole('button', { name: 'Asking…' }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () =>
      asking.settle(ok([{ code: 'AAAA-1111', expires_at: null }, { code: 'BBBB-2222', expires_at: null }, { code: 'CCCC-3333', expires_at: null }])),
    );
    expect(Array.from(document.querySelectorAll('ul.list.codes code')).map((c) => c.textContent)).toEqual([
      'AAAA-1111', 'BBBB-2222', 'CCCC-3333',
    ]);
    expect(screen.getByText(/follow corvella\.app\/install and give it one code\./)).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Copy the codes' })));
    expect(writeText).toHaveBeenCalledWith('AAAA-1111\nBBBB-2222\nCCCC-3333');
    expect(screen.getByRole('button', { name: 'Copied' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Done' }));
    expect(document.querySelector('ul.codes')).toBeNull();
  });

  it('keeps the codes when a request or the clipboard fails', async () => {
    vi.stubGlobal('navigator', { clipboard: { writeText: async () => { throw new Error('denied'); } } });
    const bridge = fakeBridge({ enrollment_codes: ok([{ code: 'AAAA-1111', expires_at: null }]) });
    render(<AddComputerCard />);
    fireEvent.click(screen.getByRole('button', { name: 'Get codes' }));
    await settle();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Copy the code' })));
    expect(screen.getByRole('alert').textContent).toBe('The codes could not be copied. Select them and copy by hand.');
    bridge.answer('enrollment_codes', failure('rate_limited', 429, 90_000));
    fireEvent.click(screen.getByRole('button', { name: 'Get codes' }));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('Too many tries. Try again in 2 minutes.');
    expect(screen.getByText('AAAA-1111')).toBeTruthy();
  });
});
