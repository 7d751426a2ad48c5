// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CatalogueModel, Hosted, HostingSummary, Machine } from '../lib/types';
import { failure, fakeBridge, held, ok, removeBridge } from '../testing/fakeBridge';
import { ModelsView, hostingStateText } from './ModelsView';

const model = (name: string, over: Partial<CatalogueModel> = {}): CatalogueModel => ({
  name, title: name.toUpperCase(), about: `About ${name}`, licence: 'apache-2.0', parameters: '8B',
  min_vram_mb: 8192, size_bytes: 4_368_000_000, ...over,
});
const hosted = (name: string, state: string, over: Partial<Hosted> = {}): Hosted => ({
  name, state, done_bytes: null, total_bytes: null, detail: null, ...over,
});
const machine = (hosting: Hosted[] = [], over: Partial<Machine> = {}): Machine => ({
  device_id: 'dev-1', name: 'studio', online: true, can_host: true, vram_total_mb: 12288, disk_free_mb: 204800,
  hosting, ...over,
});
const hostingView = (here: Machine | null, catalogue = [model('llama'), model('qwen', { min_vram_mb: 16384 })], served = [
  { name: 'llama', machines: ['dev-1', 'dev-2'] }, { name: 'mistral', machines: ['dev-2'] },
]): HostingSummary => ({ catalogue, this: here, served });

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  removeBridge();
  vi.useRealTimers();
});

const settle = () => act(() => vi.advanceTimersByTimeAsync(0));
const wait = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const block = (title: string) => screen.getByRole('heading', { name: title }).closest('.model') as HTMLElement;
const buttonIn = (el: HTMLElement, name: string) => within(el).getByRole('button', { name }) as HTMLButtonElement;

describe('hostingStateText', () => {
  const cases: Array<[Hosted, string]> = [
    [hosted('m', 'downloading', { done_bytes: 1500, total_bytes: 4000 }), 'Downloading… 37%'],
    [hosted('m', 'downloading', { done_bytes: 3999, total_bytes: 4000 }), 'Downloading… 99%'],
    // Whole percentages stay whole: 29 of 100 and 57 of 100 divide first to fractions just under them.
    [hosted('m', 'downloading', { done_bytes: 29, total_bytes: 100 }), 'Downloading… 29%'],
    [hosted('m', 'downloading', { done_bytes: 570_000_000, total_bytes: 1_000_000_000 }), 'Downloading… 57%'],
    [hosted('m', 'downloading', { done_bytes: 4000, total_bytes: 4000 }), 'Downloading… 100%'],
    [hosted('m', 'downloading', { done_bytes: null, total_bytes: 4000 }), 'Downloading… 0%'],
    [hosted('m', 'downloading', { total_bytes: null }), 'Downloading…'],
    [hosted('m', 'downloading', { done_bytes: 5, total_bytes: 0 }), 'Downloading…'],
    [hosted('m', 'verifying'), 'Checking the file…'],
    [hosted('m', 'starting'), 'Starting…'],
    [hosted('m', 'ready'), 'Ready'],
    [hosted('m', 'failed', { detail: 'disk full' }), 'Failed: disk full'],
    [hosted('m', 'failed', { detail: '' }), 'Failed'],
    [hosted('m', 'paused'), 'paused'],
  ];
  it.each(cases)('%j', (entry, want) => expect(hostingStateText(entry)).toBe(want));
});

describe('ModelsView', () => {
  it('shows the catalogue with sizes, what is too big here and what the drune also serves', async () => {
    fakeBridge({ models: ok(hostingView(machine([hosted('llama', 'ready')]))) });
    render(<ModelsView active />);
    await settle();
    expect(screen.getByText('Graphics memory here: 12.0 GB · free disk: 200 GB')).toBeTruthy();
    const llama = block('LLAMA');
    expect(llama.querySelector('p.small.muted')!.textContent).toBe('8B parameters · 4.4 GB · needs 8.0 GB graphics memory · apache-2.0');
    expect(within(llama).getByText('Ready').className).toBe('pill ok');
    expect(buttonIn(llama, 'Remove').disabled).toBe(false);
    expect(within(llama).queryByRole('button', { name: 'Install' })).toBeNull();

    const qwen = block('QWEN');
    expect(within(qwen).getByText("This computer's graphics card is too small for it.")).toBeTruthy();
    expect(buttonIn(qwen, 'Install').disabled).toBe(true);
    expect(screen.getByText(/^Also served/).textContent).toBe('Also served in your drune: mistral (dev-2).');
    expect(document.querySelector('p.notice')).toBeNull();
  });

  it('without this computer: the notice, no order possible, every served model listed', async () => {
    fakeBridge({ models: ok(hostingView(null, [model('llama', { parameters: '', licence: '' })])) });
    render(<ModelsView active />);
    await settle();
    expect(document.querySelector('p.notice')!.textContent).toBe(
      'This computer is not in your drune, or its agent is not answering. See "This computer".',
    );
    expect(buttonIn(block('LLAMA'), 'Install').disabled).toBe(true);
    expect(block('LLAMA').querySelector('p.small.muted')!.textContent).toBe('4.4 GB · needs 8.0 GB graphics memory');
    expect(screen.getByText(/^Also served/).textContent).toBe('Also served in your drune: llama (dev-1, dev-2); mistral (dev-2).');
  });

  // The notice, and whether Install and a ready model's Remove can be used.
  const notices: Array<[string, Partial<Machine>, string | null, boolean]> = [
    ['offline', { online: false }, 'This computer is not connected to corvella.app right now, so it cannot take an order.', false],
    ['without a runtime', { can_host: false }, 'This computer has no model runtime, so it cannot serve a model yet. The installer will bring one; this test build does not.', true],
    ['without graphics memory figures', { vram_total_mb: null }, null, true],
  ];
  it.each(notices)('this computer %s', async (_, over, notice, canRemove) => {
    const catalogue = [model('qwen', { min_vram_mb: 99999 }), model('llama')];
    fakeBridge({ models: ok(hostingView(machine([hosted('llama', 'ready')], over), catalogue, [])) });
    render(<ModelsView active />);
    await settle();
    expect(document.querySelector('p.notice')?.textContent ?? null).toBe(notice);
    expect(buttonIn(block('QWEN'), 'Install').disabled).toBe(notice !== null);
    expect(buttonIn(block('LLAMA'), 'Remove').disabled).toBe(!canRemove);
    expect(screen.queryByText(/^Graphics memory here/) !== null).toBe(over.vram_total_mb !== null);
  });

  it('shows a download with its bar, and a failed install with "Try again" and "Remove"', async () => {
    fakeBridge({
      models: ok(hostingView(machine([
        hosted('llama', 'downloading', { done_bytes: 1500, total_bytes: 4000 }),
        hosted('qwen', 'failed', { detail: '' }),
      ]))),
    });
    render(<ModelsView active />);
    await settle();
    const bar = screen.getByLabelText('Downloading LLAMA') as HTMLProgressElement;
    expect([bar.max, bar.value]).toEqual([4000, 1500]);
    expect(within(block('LLAMA')).getByText('Downloading… 37%').className).toBe('pill');
    expect(buttonIn(block('LLAMA'), 'Cancel and remove')).toBeTruthy();
    expect(within(block('QWEN')).getByText('Failed').className).toBe('pill warn');
    expect(buttonIn(block('QWEN'), 'Try again').disabled).toBe(false);
    expect(buttonIn(block('QWEN'), 'Remove').disabled).toBe(false);
  });

  it('reads every 30 s while shown, every 3 s while an install here is busy, and not while hidden', async () => {
    const bridge = fakeBridge({ models: ok(hostingView(machine())) });
    const { rerender } = render(<ModelsView active />);
    await settle();
    expect(bridge.of('models')).toHaveLength(1);
    await wait(29_999);
    expect(bridge.of('models')).toHaveLength(1);
    await wait(1);
    expect(bridge.of('models')).toHaveLength(2);

    bridge.answer('models', ok(hostingView(machine([hosted('llama', 'downloading')]))));
    await wait(30_000);
    expect(bridge.of('models')).toHaveLength(4);
    await wait(3_000);
    expect(bridge.of('models')).toHaveLength(5);

    bridge.answer('models', ok(hostingView(machine([hosted('llama', 'ready')]))));
    await wait(3_000);
    expect(bridge.of('models')).toHaveLength(7);
    await wait(3_000);
    expect(bridge.of('models')).toHaveLength(7);

    rerender(<ModelsView active={false} />);
    await wait(120_000);
    expect(bridge.of('models')).toHaveLength(7);
    rerender(<ModelsView active />);
    await settle();
    expect(bridge.of('models')).toHaveLength(8);
  });

  it('shows a failed first read as an alert and a later one as a notice above the old view until the next answer', async () => {
    const bridge = fakeBridge({ models: failure('no_drune') });
    render(<ModelsView active />);
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('This computer is not in a drune yet. Pair it first.');
    bridge.answer('models', ok(hostingView(machine())));
    await wait(30_000);
    expect(screen.queryByRole('alert')).toBeNull();
    bridge.answer('models', failure('network'));
    await wait(30_000);
    expect(screen.getByText(/What is shown may be out of date\.$/).textContent).toBe(
      'corvella.app could not be reached. Check the connection and try again. What is shown may be out of date.',
    );
    expect(block('LLAMA')).toBeTruthy();
    // The next read that answers takes the notice away.
    bridge.answer('models', ok(hostingView(machine())));
    await wait(30_000);
    expect(screen.queryByText(/What is shown may be out of date\.$/)).toBeNull();
  });

  it('orders one model at a time, labels its buttons and shows a refusal as an alert', async () => {
    const ordering = held();
    const bridge = fakeBridge({
      models: ok(hostingView(machine([hosted('qwen', 'failed')]), [model('llama'), model('qwen', { min_vram_mb: 1024 })])),
      order_model: ordering.answer,
    });
    render(<ModelsView active />);
    await settle();
    fireEvent.click(buttonIn(block('QWEN'), 'Try again'));
    await settle();
    expect(bridge.of('order_model')[0].args).toEqual({ model: 'qwen', install: true });
    expect(within(block('QWEN')).getAllByRole('button').map((b) => b.textContent)).toEqual(['Ordering…', 'Working…']);
    const all = Array.from(document.querySelectorAll('button')) as HTMLButtonElement[];
    expect(all.every((b) => b.disabled)).toBe(true);
    await act(async () => ordering.settle(failure('too_many')));
    expect(screen.getByRole('alert').textContent).toBe('A computer serves four models at most. Remove one first.');
    expect(buttonIn(block('LLAMA'), 'Install').disabled).toBe(false);

    const downloading = ok(hostingView(machine([hosted('qwen', 'ready'), hosted('llama', 'downloading')])));
    bridge.answer('order_model', downloading);
    bridge.answer('models', downloading);
    fireEvent.click(buttonIn(block('LLAMA'), 'Install'));
    await settle();
    expect(bridge.of('order_model')[1].args).toEqual({ model: 'llama', install: true });
    expect(screen.queryByRole('alert')).toBeNull();
    expect(buttonIn(block('LLAMA'), 'Cancel and remove')).toBeTruthy();
    // The busy install here sets the fast period: one read at once, then one every 3 s.
    expect(bridge.of('models')).toHaveLength(2);
    await wait(3_000);
    expect(bridge.of('models')).toHaveLength(3);
  });
});
