// @vitest-environment jsdom
// The screens inside the shell: the links between sections, and reads that follow the shown section.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { AppShell } from '../AppShell';
import { failure, fakeBridge, ok, removeBridge } from '../testing/fakeBridge';

const view = { signed_in: true, account: { id: 'a1', email: 'ada@example.com', display_name: 'Ada', confirmed: true }, server: 'https://corvella.app', offline: false };
const computer = {
  agent: {
    found: true, enrolled: true, trouble: null,
    status: { version: '1.4.0', device_id: 'dev-1', name: 'studio', server: '', connected: true, paused: false, can_run_jobs: true, models: null },
  },
  drune: { id: 'd1', name: 'Home' },
  rules: { paused_by_hand: false, only_idle: false, idle_minutes: 5, only_mains: false, only_hours: false, from_minute: 1320, to_minute: 420 },
  held: null,
};

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  removeBridge();
  vi.useRealTimers();
});

const settle = () => act(() => vi.advanceTimersByTimeAsync(0));
const shown = () => document.querySelector('.board:not([hidden])')!.getAttribute('data-section');
const inBoard = (section: string, name: string) =>
  Array.from(document.querySelectorAll(`.board[data-section="${section}"] button`)).find((b) => b.textContent === name) as HTMLButtonElement;

it('opens Hardware from the computer screen and Models from the ask screen, reading each when shown', async () => {
  const bridge = fakeBridge({
    computer: ok(computer),
    public_view: ok({ member_of: null, activity: null }),
    specs: ok(null),
    models: failure('no_drune'),
  });
  render(<AppShell view={view} about={null} onView={() => {}} onAbout={() => {}} onGone={() => {}} />);
  await settle();
  expect(shown()).toBe('computer');
  expect(bridge.of('specs')).toHaveLength(0);
  expect(bridge.of('models')).toHaveLength(0);

  fireEvent.click(inBoard('computer', 'Hardware and tests'));
  await settle();
  expect(shown()).toBe('hardware');
  expect(bridge.of('specs')).toHaveLength(1);

  fireEvent.click(screen.getByRole('button', { name: 'Ask a model' }));
  await settle();
  expect(bridge.of('models')).toHaveLength(1);
  fireEvent.click(inBoard('ask', 'Pick a model'));
  await settle();
  expect(shown()).toBe('models');
  expect(bridge.of('models')).toHaveLength(2);

  // The computer screen and its public cards keep reading while another section is shown.
  await act(() => vi.advanceTimersByTimeAsync(10_000));
  expect(bridge.of('computer')).toHaveLength(3);
  expect(bridge.of('public_view')).toHaveLength(2);
});
