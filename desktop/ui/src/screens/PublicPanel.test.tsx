// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { failure, fakeBridge, held, ok, removeBridge } from '../testing/fakeBridge';
import { PublicPanel, RunningNowCard, membershipErrorText } from './PublicPanel';
import type { Activity } from './records';

const idle: Activity = { use: null, jobs: [], sessions: 0, task: null };
const drune = (over: Record<string, unknown> = {}) => ({
  id: 'p1', name: 'Open Renders', description: 'Frames for everyone', paid: false, computers: 3, phones: 0,
  open_chat: true, chat_price: null, ...over,
});
const membership = (state: string | null = null) => ({
  device_id: 'dev-1', drune: drune(), joined_at: 'not a date', state,
});

const settle = () => act(() => vi.advanceTimersByTimeAsync(0));
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const texts = (selector: string) => Array.from(document.querySelectorAll(selector)).map((e) => e.textContent);

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  removeBridge();
  vi.useRealTimers();
});

describe('RunningNowCard', () => {
  const cases: Array<[string, Activity | null, string[]]> = [
    ['no activity', null, ['corvella.app does not list this computer, so what it runs cannot be shown.']],
    ['nothing running', idle, ['Nothing running', 'No job, session or shared task is on this computer now.']],
    ['a use by the public drune with no name and an unreadable end',
      { ...idle, use: { for: 'drune', drune: null, since: null, until: 'soon' } },
      ['Working', 'In use by the public drune it is attached to, free.']],
    ['a named public drune', { ...idle, use: { for: 'drune', drune: 'Open Renders', since: null, until: null } },
      ['Working', 'In use by the public drune Open Renders, free.']],
    ['the owner', { ...idle, use: { for: 'you', drune: null, since: null, until: null } }, ['Working', 'In use by you.']],
    ['a customer', { ...idle, use: { for: 'lease', drune: null, since: null, until: null } }, ['Working', 'Rented by a customer.']],
    ['jobs', { ...idle, jobs: [
      { purpose: 'run', state: null, started_at: null, entry: null },
      { purpose: 'job', state: 'running', started_at: 'never', entry: null },
      { purpose: 'job', state: null, started_at: null, entry: 'train.py' },
    ] }, ['Working', 'A run', 'A job, running', 'train.py']],
    ['one session', { ...idle, sessions: 1 }, ['Working', '1 open session (a notebook or a shell).']],
    ['three sessions', { ...idle, sessions: 3 }, ['Working', '3 open sessions (a notebook or a shell).']],
    ['a shared task', { ...idle, task: { workload: 'benchmark', since: null } }, ['Working', 'A shared task: benchmark.']],
    ['a shared task without a name', { ...idle, task: { workload: null, since: null } }, ['Working', 'A shared task.']],
  ];
  it.each(cases)('%s', (_, activity, want) => {
    render(<RunningNowCard activity={activity} />);
    expect(texts('p, li').filter((t) => t !== '')).toEqual(want);
  });

  it('adds the times that read as dates', () => {
    const at = '2026-12-17T09:05:00Z';
    const time = new Date(at).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
    render(<RunningNowCard activity={{
      use: { for: 'you', drune: null, since: null, until: at },
      jobs: [{ purpose: 'job', state: 'running', started_at: at, entry: 'train.py' }],
      sessions: 0, task: { workload: null, since: at },
    }} />);
    expect(texts('p, li').slice(1)).toEqual([
      `In use by you. Until ${time}.`, `train.py, running, started ${time}`, `A shared task, since ${time}.`,
    ]);
  });
});

describe('membershipErrorText', () => {
  const cases: Array<[unknown, string]> = [
    [{ code: 'not_approved', status: 403, retry_ms: null },
      "This computer was turned down or suspended in Corvella's hardware review, so it cannot be attached to a public drune."],
    [{ code: 'too_many', status: 409, retry_ms: null }, 'That drune cannot take another computer right now.'],
    [{ code: 'not_found', status: 404, retry_ms: null }, 'That drune is not public any more, or the server does not know this computer.'],
    [{ code: 'bad_answer', status: 0, retry_ms: null }, 'That drune could not be read. Search again.'],
    [{ code: 'network', status: 0, retry_ms: null }, 'corvella.app could not be reached. Check the connection and try again.'],
    ['too_many', 'too_many'],
    [null, 'Something went wrong. Nothing was changed.'],
  ];
  it.each(cases)('%j', (error, want) => expect(membershipErrorText(error)).toBe(want));
});

describe('PublicPanel', () => {
  it('reads every 10 s; a failure before an answer fills both cards, after one only "Running now" until the next answer', async () => {
    const bridge = fakeBridge({ public_view: failure('network') });
    const { unmount } = render(<PublicPanel canRunJobs />);
    await settle();
    const sentence = 'corvella.app could not be reached. Check the connection and try again.';
    expect(screen.getAllByText(sentence)).toHaveLength(2);

    bridge.answer('public_view', ok({ member_of: membership(), activity: idle }));
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    // The sentence is gone in any form, bare or as the note under the cards.
    const anyMention = () => screen.queryAllByText((_, el) => !!el && el.children.length === 0 && el.textContent!.includes(sentence));
    expect(anyMention()).toHaveLength(0);
    expect(screen.getByText('Attached').className).toBe('pill ok');

    bridge.answer('public_view', failure('network'));
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(screen.getAllByText(`Could not be refreshed: ${sentence}`)).toHaveLength(1);
    expect(screen.getByText('Attached')).toBeTruthy();

    // The next read that answers takes the note away.
    bridge.answer('public_view', ok({ member_of: membership(), activity: idle }));
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(anyMention()).toHaveLength(0);
    expect(bridge.of('public_view')).toHaveLength(4);

    unmount();
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    expect(bridge.of('public_view')).toHaveLength(4);
  });

  it('searches as typed, moves the confirmation, attaches and clears the search', async () => {
    const attaching = held();
    const bridge = fakeBridge({
      public_view: ok({ member_of: null, activity: idle }),
      public_drunes: ok([
        drune(),
        drune({ id: 'p2', name: 'Phones Only', description: null, computers: null, phones: 2 }),
        drune({ id: 'p3', name: 'Empty', description: null, computers: null, phones: null }),
        drune({ id: 'p4', name: 'Zero', description: null, computers: 0, phones: 0 }),
      ]),
      public_member: attaching.answer,
    });
    render(<PublicPanel canRunJobs invite />);
    await settle();
    expect(document.activeElement).toBe(screen.getByLabelText('Public drune name'));
    fireEvent.click(button('Search'));
    await settle();
    expect(bridge.of('public_drunes')[0].args).toEqual({ q: '' });
    expect(texts('.model .muted.small')).toEqual(['3 computers', '2 phones', 'No members yet', '0 computers']);

    const attachIn = (i: number) => within(document.querySelectorAll<HTMLElement>('.model')[i]).getByRole('button', { name: 'Attach this computer' });
    fireEvent.click(attachIn(0));
    expect(screen.getByText(/Its creator will be able to run work/).textContent).toBe(
      'Attach this computer to Open Renders? Its creator will be able to run work on this computer, free. You can take it out at any time.',
    );
    fireEvent.click(attachIn(1));
    expect(document.querySelectorAll('.model .stack')).toHaveLength(1);
    expect(document.querySelector('.model .stack strong')!.textContent).toBe('Phones Only');

    fireEvent.click(button('Yes, attach'));
    await settle();
    expect(button('Attaching…').disabled).toBe(true);
    expect(button('Search').disabled).toBe(true);
    expect(bridge.of('public_member')[0].args).toEqual({ druneId: 'p2', attach: true });
    await act(async () => attaching.settle(ok({ ...membership('pending'), drune: drune({ id: 'p2', name: 'Phones Only' }) })));
    expect(screen.getByText("Waiting for the owner's approval").className).toBe('pill warn');
    expect(screen.getByText(/has not let this computer in yet/)).toBeTruthy();
  });

  it('keeps the results and the confirmation when attaching fails, with the card\'s own sentence beside it', async () => {
    const bridge = fakeBridge({
      public_view: ok({ member_of: null, activity: idle }),
      public_drunes: ok([drune()]),
      public_member: failure('too_many', 409),
    });
    render(<PublicPanel canRunJobs={false} />);
    await settle();
    fireEvent.change(screen.getByLabelText('Public drune name'), { target: { value: ' Open ' } });
    fireEvent.submit(screen.getByLabelText('Public drune name').closest('form')!);
    await settle();
    expect(bridge.of('public_drunes')[0].args).toEqual({ q: ' Open ' });
    fireEvent.click(button('Attach this computer'));
    fireEvent.click(button('Yes, attach'));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('That drune cannot take another computer right now.');
    // The error stands in the confirmation it answers, not at the top of a long list.
    expect(screen.getByRole('alert').closest('.model')?.querySelector('h3')?.textContent).toBe('Open Renders');
    expect(screen.getByRole('alert').nextElementSibling?.contains(button('Yes, attach'))).toBe(true);
    expect(button('Yes, attach').disabled).toBe(false);
    expect(screen.getByText(/is not set up to run other people's jobs/)).toBeTruthy();
    // Cancelling the question takes its error with it.
    fireEvent.click(button('Cancel'));
    expect(screen.queryByRole('alert')).toBeNull();

    bridge.answer('public_drunes', ok([]));
    fireEvent.click(button('Search'));
    await settle();
    expect(screen.getByText('No public drune has that in its name.')).toBeTruthy();
  });

  it('shows an attached drune and takes the computer out without asking', async () => {
    const joined = '2026-12-01T18:30:00Z';
    const bridge = fakeBridge({
      public_view: ok({ member_of: { ...membership('refused'), joined_at: joined }, activity: idle }),
      public_member: ok(null),
    });
    render(<PublicPanel canRunJobs={false} />);
    await settle();
    expect(screen.getByText('Turned down by the owner').className).toBe('pill warn');
    const date = new Date(joined);
    const since = `${date.toLocaleDateString()} ${date.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' })}`;
    expect(texts('dl dt, dl dd')).toEqual(['Drune', 'Open Renders', 'About', 'Frames for everyone', 'Since', since]);
    expect(screen.getByText(/is not set up to run other people's jobs/)).toBeTruthy();
    fireEvent.click(button('Take this computer out'));
    await settle();
    expect(bridge.of('public_member')[0].args).toEqual({ druneId: 'p1', attach: false });
    expect(screen.getByLabelText('Public drune name')).toBeTruthy();
  });
});
