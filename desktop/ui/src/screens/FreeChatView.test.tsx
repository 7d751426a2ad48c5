// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { failure, fakeBridge, held, ok, removeBridge } from '../testing/fakeBridge';
import { FreeChatView } from './FreeChatView';

const status = (extra: Record<string, unknown> = {}) => ({ enabled: true, model: 'tiny', daily_limit: 20, used_today: 3, ...extra });

afterEach(() => {
  cleanup();
  removeBridge();
});

const box = () => screen.getByLabelText('Your message') as HTMLTextAreaElement;
const type = (text: string) => fireEvent.change(box(), { target: { value: text } });
const sendButton = () => document.querySelector('button.primary') as HTMLButtonElement;
const talk = () => [...document.querySelectorAll('.talk .said')].map((p) => [p.className, p.textContent]);

describe('FreeChatView', () => {
  it('shows "Looking…", then the failure, before the first answer', async () => {
    const answer = held();
    fakeBridge({ chat_status: answer.answer });
    render(<FreeChatView active />);
    expect(screen.getByText('Looking…')).toBeTruthy();
    await act(async () => answer.settle(failure('unauthenticated', 401)));
    expect(screen.getByRole('alert').textContent).toBe('You are signed out. Sign in and try again.');
  });

  it('says so when the free chat is off', async () => {
    fakeBridge({ chat_status: ok(status({ enabled: false })) });
    render(<FreeChatView active />);
    expect((await screen.findByText(/not switched on/)).textContent).toBe(
      'The free chat is not switched on at corvella.app right now.',
    );
    expect(screen.queryByLabelText('Your message')).toBeNull();
  });

  const lines: Array<[string, Record<string, unknown>, string, boolean]> = [
    ['with a model', {}, 'Free for members, answered by tiny. 17 of 20 messages left today.', false],
    ['without a model', { model: null }, 'Free for members. 17 of 20 messages left today.', false],
    ['over the limit', { used_today: 25 }, 'Free for members, answered by tiny. 0 of 20 messages left today.', true],
  ];
  it.each(lines)('status line %s', async (_, extra, want, closed) => {
    fakeBridge({ chat_status: ok(status(extra)) });
    render(<FreeChatView active />);
    expect((await screen.findByText(/^Free for members/)).textContent).toBe(want);
    expect(box().disabled).toBe(closed);
    type('hello');
    expect(sendButton().disabled).toBe(closed);
  });

  it('sends the whole conversation, shows the wait and takes the counts of the answer', async () => {
    const answer = held();
    const bridge = fakeBridge({ chat_status: ok(status()), chat_ask: answer.answer });
    render(<FreeChatView active />);
    await screen.findByText(/^Free for members/);
    expect(sendButton().disabled).toBe(true);
    type('  first question  ');
    fireEvent.click(sendButton());
    expect(box().value).toBe('');
    expect(box().disabled).toBe(true);
    expect(sendButton().textContent).toBe('Waiting…');
    expect(talk()).toEqual([
      ['said user', 'Youfirst question'],
      ['said assistant', 'tinyWriting… this can take a few minutes.'],
    ]);
    await act(async () =>
      answer.settle(ok({ message: { role: 'assistant', content: 'an answer' }, used_today: 4, daily_limit: 0 })),
    );
    expect(bridge.of('chat_ask')[0].args).toEqual({ messages: [{ role: 'user', content: 'first question' }] });
    expect(talk()).toEqual([
      ['said user', 'Youfirst question'],
      ['said assistant', 'tinyan answer'],
    ]);
    // A zero limit in the answer keeps the old one.
    expect(screen.getByText(/^Free for members/).textContent).toContain('16 of 20 messages');

    bridge.answer('chat_ask', ok({ message: { role: 'assistant', content: 'two' }, used_today: 5, daily_limit: 30 }));
    type('second');
    fireEvent.keyDown(box(), { key: 'Enter' });
    await screen.findByText('two');
    expect(bridge.of('chat_ask')[1].args.messages).toEqual([
      { role: 'user', content: 'first question' },
      { role: 'assistant', content: 'an answer' },
      { role: 'user', content: 'second' },
    ]);
    expect(screen.getByText(/^Free for members/).textContent).toContain('25 of 30 messages');

    fireEvent.click(screen.getByRole('button', { name: 'New conversation' }));
    expect(talk()).toEqual([]);
    expect(screen.queryByRole('button', { name: 'New conversation' })).toBeNull();
  });

  it('takes a failed message back out and puts it into the text area', async () => {
    const bridge = fakeBridge({ chat_status: ok(status()), chat_ask: failure('daily_limit', 429) });
    render(<FreeChatView active />);
    await screen.findByText(/^Free for members/);
    type(' hello ');
    fireEvent.click(sendButton());
    expect((await screen.findByRole('alert')).textContent).toBe(
      "You have used today's free messages. The count starts again at midnight UTC.",
    );
    expect(box().value).toBe('hello');
    expect(talk()).toEqual([]);
    expect(bridge.of('chat_ask')).toHaveLength(1);
  });

  it('Shift+Enter and Enter while composing do not send; blank text does not send', async () => {
    const bridge = fakeBridge({ chat_status: ok(status()) });
    render(<FreeChatView active />);
    await screen.findByText(/^Free for members/);
    type('line one');
    expect(fireEvent.keyDown(box(), { key: 'Enter', shiftKey: true })).toBe(true);
    fireEvent.keyDown(box(), { key: 'Enter', isComposing: true });
    type('   ');
    fireEvent.keyDown(box(), { key: 'Enter' });
    expect(bridge.of('chat_ask')).toHaveLength(0);
  });
});
