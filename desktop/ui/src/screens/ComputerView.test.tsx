// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { failure, fakeBridge, held, ok, removeBridge } from '../testing/fakeBridge';
import { ComputerView, PulseGrid } from './ComputerView';

const about = {
  version: '0.2.0', system: 'linux', processor: 'x86_64', start_at_login: false, computer_name: 'studio-box',
  crash_reports: true, report_address: true, can_update: false,
};
const rules = {
  paused_by_hand: false, only_idle: false, idle_minutes: 5, only_mains: false, only_hours: false,
  from_minute: 1320, to_minute: 420,
};
const status = (over: Record<string, unknown> = {}) => ({
  version: '1.4.0', device_id: 'dev-1', name: 'studio-box', server: 'https://corvella.app', connected: true,
  paused: false, can_run_jobs: false, models: null, ...over,
});
type ViewOptions = {
  enrolled?: boolean; found?: boolean; status?: ReturnType<typeof status> | null; trouble?: string | null;
  drune?: { id: string; name: string } | null; held?: string | null; paused_by_hand?: boolean;
};
const computerView = (o: ViewOptions = {}) => ({
  agent: {
    found: o.found ?? true,
    enrolled: o.enrolled ?? true,
    status: o.status === undefined ? status() : o.status,
    trouble: o.trouble ?? null,
  },
  drune: o.drune === undefined ? { id: 'd1', name: 'Home' } : o.drune,
  rules: { ...rules, paused_by_hand: o.paused_by_hand ?? false },
  held: o.held ?? null,
});
const publicView = { member_of: null, activity: { use: null, jobs: [], sessions: 0, task: null } };

/** Lets every answer of the fake bridge reach the screen. */
const settle = () => act(() => vi.advanceTimersByTimeAsync(0));
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const cellLooks = () => Array.from(document.querySelectorAll('.pulse i')).map((cell) => cell.className);

function reducedMotion(on: boolean) {
  vi.stubGlobal('matchMedia', (query: string) => ({ matches: on && query === '(prefers-reduced-motion: reduce)' }));
}

beforeEach(() => {
  vi.useFakeTimers();
  reducedMotion(true);
});
afterEach(() => {
  cleanup();
  removeBridge();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('ComputerView reading', () => {
  it('shows "Looking…" until the first answer, then reads every 5 s; failed reads keep the last view', async () => {
    const first = held();
    const bridge = fakeBridge({ computer: first.answer, public_view: ok(publicView) });
    const { unmount } = render(<ComputerView about={about} onHardware={() => {}} />);
    await settle();
    expect(screen.getByText('Looking…')).toBeTruthy();
    expect(screen.queryByText('Unpair this computer')).toBeNull();

    await act(async () => first.settle(ok(computerView())));
    expect(screen.getByText('Connected').className).toBe('pill ok');

    bridge.answer('computer', failure('network'));
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(bridge.of('computer')).toHaveLength(2);
    expect(screen.getByText('Connected')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();

    bridge.answer('computer', ok(computerView({ status: status({ paused: true }), held: 'by_hand' })));
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(screen.getByText('Paused')).toBeTruthy();

    unmount();
    await act(() => vi.advanceTimersByTimeAsync(20000));
    expect(bridge.of('computer')).toHaveLength(3);
  });

  it('with no agent status shows "Starting…", a dark grid and only the unpair button', async () => {
    const bridge = fakeBridge({ computer: ok(computerView({ status: null })), public_view: ok(publicView) });
    render(<ComputerView about={about} onHardware={() => {}} />);
    await settle();
    expect(screen.getByText('Starting…').className).toBe('pill');
    expect(document.querySelector('dl')).toBeNull();
    expect(screen.queryByText('Pause')).toBeNull();
    expect(screen.queryByText('Hardware and tests')).toBeNull();
    expect(button('Unpair this computer').disabled).toBe(false);
    expect(cellLooks().every((look) => look === '')).toBe(true);
    expect(screen.queryByText('Running now')).toBeNull();
    expect(bridge.of('public_view')).toHaveLength(0);
  });

  const pills: Array<[string, ViewOptions, string, string, string | null]> = [
    ['connected', {}, 'Connected', 'pill ok', null],
    ['not yet connected', { status: status({ connected: false }) }, 'Connecting…', 'pill warn', null],
    ['paused by hand', { status: status({ paused: true }), held: 'by_hand' }, 'Paused', 'pill warn', null],
    ['paused with no hold', { status: status({ paused: true }) }, 'Paused', 'pill warn', null],
    ['paused by a rule', { status: status({ paused: true }), held: 'outside_hours' }, 'Waiting', 'pill warn',
      'It is outside the hours you set. It starts again at 22:00.'],
    ['held but not yet paused', { held: 'on_battery' }, 'Connected', 'pill ok', null],
  ];
  it.each(pills)('the status pill: %s', async (_, options, text, className, sentence) => {
    fakeBridge({ computer: ok(computerView(options)), public_view: ok(publicView) });
    render(<ComputerView about={about} onHardware={() => {}} />);
    await settle();
    expect(screen.getByText(text).className).toBe(className);
    const hold = document.querySelector('.card p.small:not(.muted)');
    expect(hold?.textContent ?? null).toBe(sentence);
  });

  it('shows the agent, its drune and whether it runs members\' jobs', async () => {
    fakeBridge({ computer: ok(computerView({ drune: null })), public_view: ok(publicView) });
    render(<ComputerView about={about} onHardware={() => {}} />);
    await settle();
    const terms = Array.from(document.querySelectorAll('dl')[0].children).map((e) => e.textContent);
    expect(terms).toEqual(['Name', 'studio-box', 'Drune', 'Not chosen yet', 'Agent', '1.4.0']);
    expect(screen.getByText(/serves models to your own drune only/)).toBeTruthy();
    expect(button('Put this computer in my drune')).toBeTruthy();
  });

  it('lights the grid for a connected, unpaused agent and makes PublicPanel anew for a new device id', async () => {
    const bridge = fakeBridge({ computer: ok(computerView()), public_view: ok(publicView) });
    render(<ComputerView about={about} onHardware={() => {}} />);
    await settle();
    const looks = cellLooks();
    expect(looks).toHaveLength(48);
    expect(looks.filter((l) => l === 'a')).toHaveLength(19);
    expect(looks.filter((l) => l === 'b')).toHaveLength(11);
    expect(bridge.of('public_view')).toHaveLength(1);

    bridge.answer('computer', ok(computerView({ status: status({ device_id: 'dev-2' }) })));
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(bridge.of('public_view')).toHaveLength(2);
  });
});

describe('ComputerView actions', () => {
  it('pairs with the prefilled name, asks which drune, joins it and says where to look next', async () => {
    const bridge = fakeBridge({
      computer: ok(computerView({ enrolled: false, status: null, drune: null })),
      pair: ok({ device_id: 'dev-1', drune: null, choose: [{ id: 'd1', name: 'Home' }, { id: 'd2', name: 'Lab' }] }),
      join_drune: ok(null),
      public_view: ok(publicView),
    });
    const onHardware = vi.fn();
    render(<ComputerView about={about} onHardware={onHardware} />);
    await settle();
    expect(screen.getByText('Not in a drune yet').className).toBe('pill warn');
    const field = screen.getByLabelText('Name for this computer') as HTMLInputElement;
    expect(field.value).toBe('studio-box');
    fireEvent.change(field, { target: { value: '' } });
    expect(field.value).toBe('studio-box');
    fireEvent.change(field, { target: { value: 'render-1' } });
    fireEvent.click(screen.getByLabelText('Public: lend it to a public drune as well'));

    bridge.answer('computer', ok(computerView({ drune: null })));
    fireEvent.click(button('Pair this computer'));
    await settle();
    expect(bridge.of('pair')[0].args).toEqual({ name: 'render-1' });
    expect(screen.getByText('You have several drunes. Which one is this computer for?')).toBeTruthy();
    expect(screen.queryByText('Put this computer in my drune')).toBeNull();
    const paired = document.querySelector('p.notice')!;
    expect(paired.textContent).toBe(
      "Paired. Now pick the public drune, under Public drune below. Corvella reviews new hardware before it is given other members' work: see what this computer reported.",
    );
    fireEvent.click(button('see what this computer reported'));
    expect(onHardware).toHaveBeenCalledTimes(1);
    expect(screen.getByText('You chose to lend this computer to a public drune. Search for it by name and attach.')).toBeTruthy();

    bridge.answer('computer', ok(computerView({ drune: { id: 'd2', name: 'Lab' } })));
    fireEvent.click(button('Lab'));
    await settle();
    expect(bridge.of('join_drune')[0].args).toEqual({ drune: { id: 'd2', name: 'Lab' } });
    expect(screen.queryByText('You have several drunes. Which one is this computer for?')).toBeNull();
    expect(screen.getByText('Lab')).toBeTruthy();
  });

  it('labels the running action on the pair and pause buttons and disables every button meanwhile', async () => {
    const pairing = held();
    const bridge = fakeBridge({ computer: ok(computerView({ drune: null })), pair: pairing.answer, public_view: ok(publicView) });
    render(<ComputerView about={about} onHardware={() => {}} />);
    await settle();
    fireEvent.click(button('Put this computer in my drune'));
    await settle();
    const card = document.querySelector('section.card')!;
    expect(Array.from(card.querySelectorAll('button')).filter((b) => b.textContent === 'Pairing…')).toHaveLength(2);
    const enabled = Array.from(card.querySelectorAll('button')).filter((b) => !b.disabled).map((b) => b.textContent);
    expect(enabled).toEqual([]);

    await act(async () => pairing.settle(failure('enroll_failed')));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('The server did not accept this computer. Nothing was changed; try again.');
    expect(button('Pause').disabled).toBe(false);
    expect(bridge.of('computer')).toHaveLength(1);
  });

  it('sends the opposite of the pause by hand and shows the answered view', async () => {
    const bridge = fakeBridge({
      computer: ok(computerView({ paused_by_hand: true, status: status({ paused: true }), held: 'by_hand' })),
      set_paused: ok(computerView()),
      public_view: ok(publicView),
    });
    render(<ComputerView about={about} onHardware={() => {}} />);
    await settle();
    fireEvent.click(button('Resume'));
    await settle();
    expect(bridge.of('set_paused')[0].args).toEqual({ paused: false });
    expect(screen.getByText('Connected')).toBeTruthy();
    expect(button('Pause')).toBeTruthy();
  });

  it('unpairs at the click and shows a failure and the agent\'s trouble as two alerts', async () => {
    const bridge = fakeBridge({
      computer: ok(computerView({ trouble: 'The agent keeps stopping.' })),
      unpair: failure('forget_failed'),
      public_view: ok(publicView),
    });
    render(<ComputerView about={about} onHardware={() => {}} />);
    await settle();
    fireEvent.click(button('Unpair this computer'));
    await settle();
    expect(bridge.of('unpair')).toHaveLength(1);
    expect(screen.getAllByRole('alert').map((a) => a.textContent)).toEqual([
      "This computer's identity could not be removed.",
      'The agent keeps stopping.',
    ]);
  });

  it('cannot pair without the agent program, and leaves the name empty without an about record', async () => {
    fakeBridge({
      computer: ok(computerView({ enrolled: false, found: false, status: null, drune: null, trouble: 'The agent program is missing.' })),
    });
    render(<ComputerView about={null} onHardware={() => {}} />);
    await settle();
    expect(button('Pair this computer').disabled).toBe(true);
    expect(screen.getByRole('alert').textContent).toBe('The agent program is missing.');
    expect((screen.getByLabelText('Name for this computer') as HTMLInputElement).value).toBe('');
  });
});

describe('PulseGrid', () => {
  it('changes six cells every 280 ms without reduced motion, and goes dark when off', async () => {
    reducedMotion(false);
    // Each change draws its look, then its cell: cells 0 to 5 become a, b, dark, a, b, dark.
    const cell = (i: number) => (i + 0.5) / 48;
    const draws = [0.1, cell(0), 0.5, cell(1), 0.9, cell(2), 0.1, cell(3), 0.5, cell(4), 0.9, cell(5)];
    let next = 0;
    vi.spyOn(Math, 'random').mockImplementation(() => draws[next++ % draws.length]);
    const { rerender } = render(<PulseGrid on />);
    const start = cellLooks();
    await act(() => vi.advanceTimersByTimeAsync(279));
    expect(cellLooks()).toEqual(start);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(cellLooks().slice(0, 6)).toEqual(['a', 'b', '', 'a', 'b', '']);
    expect(cellLooks().slice(6)).toEqual(start.slice(6));

    rerender(<PulseGrid on={false} />);
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(cellLooks().every((look) => look === '')).toBe(true);
  });

  it('stands still while the window is hidden and flickers again when it is shown', async () => {
    reducedMotion(false);
    const setHidden = (hidden: boolean) =>
      act(() => {
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
        document.dispatchEvent(new Event('visibilitychange'));
      });
    try {
      render(<PulseGrid on />);
      setHidden(true);
      const still = cellLooks();
      vi.spyOn(Math, 'random').mockImplementation(() => 0.999);
      await act(() => vi.advanceTimersByTimeAsync(3000));
      expect(cellLooks()).toEqual(still);
      setHidden(false);
      await act(() => vi.advanceTimersByTimeAsync(280));
      expect(cellLooks()).not.toEqual(still);
    } finally {
      delete (document as unknown as { visibilityState?: string }).visibilityState;
    }
  });

  it('keeps the start pattern still under reduced motion', async () => {
    render(<PulseGrid on />);
    const start = cellLooks();
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(cellLooks()).toEqual(start);
    expect(document.querySelector('.pulse')!.getAttribute('aria-hidden')).toBe('true');
  });
});
