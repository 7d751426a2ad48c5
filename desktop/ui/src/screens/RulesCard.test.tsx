// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import type { ComputerSummary, Held, Rules } from '../lib/types';
import { failure, fakeBridge, held, ok, removeBridge } from '../testing/fakeBridge';
import { RulesCard, holdReasonText, parseTime } from './RulesCard';

const defaults: Rules = {
  paused_by_hand: true, only_idle: true, idle_minutes: 5, only_mains: false, only_hours: false,
  from_minute: 1320, to_minute: 420,
};
const summary = (rules: Rules): ComputerSummary => ({
  agent: { found: true, enrolled: true, status: null, trouble: null }, drune: null, rules, held: null,
});

afterEach(() => {
  cleanup();
  removeBridge();
});

/** The card fed back by its own answers, as the computer screen does. */
function Harness({ start, held: hold = null }: { start: Rules; held?: Held | null }) {
  const [rules, setRules] = useState(start);
  return <RulesCard rules={rules} held={hold} onComputer={(view) => setRules(view.rules)} />;
}

const minutes = () => screen.getByLabelText('Minutes without keyboard or mouse') as HTMLInputElement;
const sentRules = (bridge: ReturnType<typeof fakeBridge>) => bridge.of('set_rules').map((c) => c.args.rules);

describe('holdReasonText and parseTime', () => {
  const reasons: Array<[string | null, Partial<Rules>, string]> = [
    ['in_use', { idle_minutes: 1 }, 'This computer is in use. It starts again when it has not been touched for 1 minute.'],
    ['in_use', { idle_minutes: 5 }, 'This computer is in use. It starts again when it has not been touched for 5 minutes.'],
    ['on_battery', {}, 'This computer is on battery. It starts again on mains power.'],
    ['outside_hours', { from_minute: 450 }, 'It is outside the hours you set. It starts again at 07:30.'],
    ['idle_unknown', {}, 'This system does not say whether the computer is in use, so "only when I am not using it" cannot be checked. It stays stopped until you turn that rule off.'],
    ['power_unknown', {}, 'This system does not say what powers the computer, so "only on mains power" cannot be checked. It stays stopped until you turn that rule off.'],
    ['by_hand', {}, ''],
    [null, {}, ''],
  ];
  it.each(reasons)('held %s', (hold, rules, want) => {
    expect(holdReasonText(hold, { ...defaults, ...rules })).toBe(want);
  });

  const times: Array<[string, number | null]> = [
    ['07:30', 450], ['7:30', 450], ['07:30:00', 450], ['00:00', 0], ['23:59', 1439],
    ['24:10', null], ['07:60', null], ['07:3', null], ['', null], ['x07:30', null], ['123:00', null],
  ];
  it.each(times)('parseTime(%j)', (text, want) => {
    expect(parseTime(text)).toBe(want);
  });
});

describe('RulesCard', () => {
  it('shows the night window with disabled time fields, and "the whole day" for one time twice', () => {
    fakeBridge({});
    const { rerender } = render(<RulesCard rules={defaults} held={null} onComputer={() => {}} />);
    const from = screen.getByLabelText('From') as HTMLInputElement;
    const until = screen.getByLabelText('Until') as HTMLInputElement;
    expect([from.value, until.value, from.disabled, until.disabled]).toEqual(['22:00', '07:00', true, true]);
    expect(screen.getByText('through the night')).toBeTruthy();
    rerender(<RulesCard rules={{ ...defaults, only_hours: true, to_minute: 1320 }} held={null} onComputer={() => {}} />);
    expect(screen.getByText('the same time twice: the whole day')).toBeTruthy();
    expect(from.disabled).toBe(false);
  });

  const commits: Array<[string, string, number | null]> = [
    ['a fraction, rounded', '12.6', 13],
    ['a half, rounded up', '7.5', 8],
    ['the highest', '240', 240],
    ['zero', '0', null],
    ['over 240', '241', null],
    ['nothing', '', null],
    ['the saved value', '5', null],
  ];
  it.each(commits)('the minutes field on leaving it: %s', async (_, typed, sent) => {
    const bridge = fakeBridge({ set_rules: (args) => ok(summary(args.rules as Rules)) });
    render(<Harness start={defaults} />);
    fireEvent.change(minutes(), { target: { value: typed } });
    await act(async () => fireEvent.blur(minutes()));
    if (sent === null) {
      expect(bridge.of('set_rules')).toHaveLength(0);
      expect(minutes().value).toBe('5');
    } else {
      expect(sentRules(bridge)).toEqual([{ ...defaults, idle_minutes: sent }]);
      expect(minutes().value).toBe(String(sent));
    }
  });

  it('commits the minutes on Enter without leaving the field', async () => {
    const bridge = fakeBridge({ set_rules: (args) => ok(summary(args.rules as Rules)) });
    render(<Harness start={defaults} />);
    fireEvent.change(minutes(), { target: { value: '30' } });
    await act(async () => fireEvent.keyDown(minutes(), { key: 'Enter' }));
    expect(sentRules(bridge)).toEqual([{ ...defaults, idle_minutes: 30 }]);
  });

  it('saves one time field when it reads as a new time, and ignores what does not read', async () => {
    const hours = { ...defaults, only_hours: true };
    const bridge = fakeBridge({ set_rules: (args) => ok(summary(args.rules as Rules)) });
    render(<Harness start={hours} />);
    await act(async () => fireEvent.change(screen.getByLabelText('From'), { target: { value: '07:30' } }));
    expect(sentRules(bridge)).toEqual([{ ...hours, from_minute: 450 }]);
    expect((screen.getByLabelText('From') as HTMLInputElement).value).toBe('07:30');
    // The saved time written another way reaches the field as a change, and is not sent.
    const until = screen.getByLabelText('Until') as HTMLInputElement;
    await act(async () => fireEvent.change(until, { target: { value: '07:00:00' } }));
    expect(until.value).toBe('07:00');
    expect(bridge.of('set_rules')).toHaveLength(1);
  });

  it('leaves a clicked box as it was until the answer, and for good when the save fails', async () => {
    const saving = held();
    const bridge = fakeBridge({ set_rules: saving.answer });
    render(<Harness start={defaults} />);
    const mains = screen.getByLabelText('Only on mains power') as HTMLInputElement;
    await act(async () => fireEvent.click(mains));
    expect(mains.checked).toBe(false);
    expect(sentRules(bridge)).toEqual([{ ...defaults, only_mains: true }]);
    await act(async () => saving.settle(failure('settings')));
    expect(mains.checked).toBe(false);
    expect(screen.getByRole('alert').textContent).toBe('The setting could not be saved on this computer.');

    bridge.answer('set_rules', (args) => ok(summary(args.rules as Rules)));
    await act(async () => fireEvent.click(mains));
    expect(mains.checked).toBe(true);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  const alerts: Array<[Held | null, string | null]> = [
    ['idle_unknown', holdReasonText('idle_unknown', defaults)],
    ['power_unknown', holdReasonText('power_unknown', defaults)],
    ['in_use', null],
    [null, null],
  ];
  it.each(alerts)('held %s: the unchecked-rule alert', (hold, want) => {
    fakeBridge({});
    render(<RulesCard rules={defaults} held={hold} onComputer={() => {}} />);
    expect(screen.queryByRole('alert')?.textContent ?? null).toBe(want);
  });

  it('greys the minutes field and drops the models note while "only when idle" is off', () => {
    fakeBridge({});
    render(<RulesCard rules={{ ...defaults, only_idle: false }} held={null} onComputer={() => {}} />);
    expect(minutes().disabled).toBe(true);
    expect(screen.queryByText(/its models are stopped/)).toBeNull();
  });
});
