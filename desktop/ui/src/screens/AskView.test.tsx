// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { failure, fakeBridge, held, ok, removeBridge, type Reply } from '../testing/fakeBridge';
import { AskView, publicChatErrorText } from './AskView';

const hosting = (served: Array<{ name: string; machines: string[] }>) => ({ catalogue: [], this: null, served });
const twoModels = hosting([{ name: 'llama', machines: ['studio', 'lab'] }, { name: 'qwen', machines: ['lab'] }]);
const publicDrune = (over: Record<string, unknown> = {}) => ({
  id: 'p1', name: 'Open Chat', description: null, paid: true, computers: 2, phones: 0, open_chat: true,
  chat_price: 1500, ...over,
});
const terms = (price: number, daily_limit: number | null = 20, used_today = 5) => ({
  models: [{ name: 'mixtral' }], allowance: { daily_limit, used_today, price },
});

type Bridge = ReturnType<typeof fakeBridge>;

/** An `ask` whose pieces and answer the test sends by hand. */
function streamedAsk(bridge: Bridge) {
  let channel = -1;
  const reply = held();
  bridge.answer('ask', (args) => {
    channel = (args.pieces as { __corvellaChannel: number }).__corvellaChannel;
    return reply.answer();
  });
  return {
    piece: (index: number, text: string) => act(async () => bridge.deliver(channel, index, text)),
    finish: (count: number, answer: Reply) =>
      act(async () => {
        bridge.end(channel, count);
        reply.settle(answer);
      }),
  };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  removeBridge();
  vi.useRealTimers();
});

const settle = () => act(() => vi.advanceTimersByTimeAsync(0));
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const box = () => screen.getByLabelText('Your question') as HTMLTextAreaElement;
const said = () => Array.from(document.querySelectorAll('.talk p')).map((p) => [p.className, p.textContent]);
const typeQuestion = (text: string) => fireEvent.change(box(), { target: { value: text } });
const pressEnter = (init: Record<string, unknown> = {}) => act(async () => fireEvent.keyDown(box(), { key: 'Enter', ...init }));

describe('publicChatErrorText', () => {
  const cases: Array<[unknown, string]> = [
    [{ code: 'price_not_accepted' }, 'The price of a message changed, so this one was not sent and nothing was charged. Check the new price and agree to it to go on.'],
    [{ code: 'no_credits' }, 'You do not have enough purchased credits for this message. Nothing was charged. Add credits in the Wallet on corvella.app.'],
    [{ code: 'daily_limit' }, "You have used today's messages for this drune. The count starts again at midnight UTC."],
    [{ code: 'not_found' }, 'That drune is not open for chat.'],
    [{ code: 'broken_off' }, 'The answer broke off before it was finished.'],
    ['not_found', 'not_found'],
  ];
  it.each(cases)('%j', (error, want) => expect(publicChatErrorText(error)).toBe(want));
});

describe('AskView, own drune', () => {
  it('reads the served models at once and every 15 s, only while shown, and keeps the choice valid', async () => {
    const bridge = fakeBridge({ models: ok(twoModels) });
    const { rerender } = render(<AskView active={false} onModels={() => {}} />);
    await settle();
    expect(bridge.of('models')).toHaveLength(0);
    expect(screen.getByText('Looking…')).toBeTruthy();
    rerender(<AskView active onModels={() => {}} />);
    await settle();
    const select = screen.getByLabelText('Model') as HTMLSelectElement;
    expect(Array.from(select.options).map((o) => o.textContent)).toEqual(['llama · studio, lab', 'qwen · lab']);
    fireEvent.change(select, { target: { value: 'qwen' } });

    bridge.answer('models', ok(hosting([{ name: 'llama', machines: ['studio'] }])));
    await act(() => vi.advanceTimersByTimeAsync(15_000));
    expect(bridge.of('models')).toHaveLength(2);
    expect((screen.getByLabelText('Model') as HTMLSelectElement).value).toBe('llama');

    rerender(<AskView active={false} onModels={() => {}} />);
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(bridge.of('models')).toHaveLength(2);
  });

  it('a failed read keeps the models shown and the first sentence shown', async () => {
    const bridge = fakeBridge({ models: ok(twoModels) });
    render(<AskView active onModels={() => {}} />);
    await settle();
    bridge.answer('models', failure('network'));
    await act(() => vi.advanceTimersByTimeAsync(15_000));
    const options = () => Array.from((screen.getByLabelText('Model') as HTMLSelectElement).options).map((o) => o.value);
    expect(options()).toEqual(['llama', 'qwen']);
    const network = 'corvella.app could not be reached. Check the connection and try again.';
    expect(screen.getByRole('alert').textContent).toBe(network);
    bridge.answer('models', failure('no_drune'));
    await act(() => vi.advanceTimersByTimeAsync(15_000));
    expect(options()).toEqual(['llama', 'qwen']);
    expect(screen.getByRole('alert').textContent).toBe(network);
  });

  it('with no drune: the sentence, the notice and "Pick a model"', async () => {
    const onModels = vi.fn();
    fakeBridge({ models: failure('no_drune') });
    render(<AskView active onModels={onModels} />);
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('This computer is not in a drune yet. Pair it first.');
    expect(screen.getByText('No computer in your drune serves a model right now.')).toBeTruthy();
    fireEvent.click(button('Pick a model'));
    expect(onModels).toHaveBeenCalledTimes(1);
  });

  it('streams the answer piece by piece in order, one write a frame, and stops on "Stop" keeping the text so far', async () => {
    const bridge = fakeBridge({ models: ok(twoModels), stop_asking: ok(null) });
    const ask = streamedAsk(bridge);
    const frames: Array<() => void> = [];
    const drawFrame = () => act(() => frames.splice(0).forEach((work) => work()));
    render(<AskView active onModels={() => {}} frame={(work) => frames.push(work)} />);
    await settle();
    typeQuestion('  Why is the sky blue?\n');
    await pressEnter();
    expect(bridge.of('ask')[0].args).toEqual({
      model: 'llama', messages: [{ role: 'user', content: 'Why is the sky blue?' }],
      pieces: { __corvellaChannel: expect.any(Number) }, guest: null,
    });
    expect(box().value).toBe('');
    expect(said()).toEqual([['said user', 'YouWhy is the sky blue?'], ['said assistant', 'llama…']]);
    expect(button('Stop')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Ask' })).toBeNull();
    expect(button('My drune').disabled).toBe(true);
    expect((screen.getByLabelText('Model') as HTMLSelectElement).disabled).toBe(true);

    await ask.piece(1, ' scatters');
    expect(said()[1]).toEqual(['said assistant', 'llama…']);
    await ask.piece(0, 'Light');
    expect(frames).toHaveLength(1);
    drawFrame();
    expect(said()[1]).toEqual(['said assistant', 'llamaLight scatters']);
    await ask.piece(2, ' in the air');
    expect(said()[1]).toEqual(['said assistant', 'llamaLight scatters']);

    fireEvent.click(button('Stop'));
    await settle();
    expect(bridge.of('stop_asking')).toHaveLength(1);
    await ask.finish(3, ok('stopped'));
    expect(said()[1]).toEqual(['said assistant', 'llamaLight scatters in the air']);
    expect(button('My drune').disabled).toBe(false);

    typeQuestion('And at sunset?');
    const next = streamedAsk(bridge);
    fireEvent.click(button('Ask'));
    await settle();
    expect(bridge.of('ask')[1].args.messages).toEqual([
      { role: 'user', content: 'Why is the sky blue?' },
      { role: 'assistant', content: 'Light scatters in the air' },
      { role: 'user', content: 'And at sunset?' },
    ]);
    await next.finish(0, ok('stopped'));
    expect(said()).toHaveLength(3);
    fireEvent.click(button('New conversation'));
    expect(document.querySelector('.talk')).toBeNull();
  });

  it('a failed question with no text: the pair goes and the question returns to the box', async () => {
    const bridge = fakeBridge({ models: ok(twoModels) });
    const ask = streamedAsk(bridge);
    render(<AskView active onModels={() => {}} />);
    await settle();
    typeQuestion('Hello');
    fireEvent.click(button('Ask'));
    await settle();
    await ask.finish(0, failure('no_model', 409));
    expect(document.querySelector('.talk')).toBeNull();
    expect(box().value).toBe('Hello');
    expect(screen.getByRole('alert').textContent).toBe('No computer in your drune serves that model now.');
  });

  it('an answer that broke off stays, and a question typed meanwhile is not replaced', async () => {
    const bridge = fakeBridge({ models: ok(twoModels) });
    const ask = streamedAsk(bridge);
    render(<AskView active onModels={() => {}} />);
    await settle();
    typeQuestion('Hello');
    fireEvent.click(button('Ask'));
    await settle();
    await ask.piece(0, 'Hi th');
    typeQuestion('Next one');
    await ask.finish(1, failure('broken_off'));
    expect(said()).toEqual([['said user', 'YouHello'], ['said assistant', 'llamaHi th']]);
    expect(box().value).toBe('Next one');
    expect(screen.getByRole('alert').textContent).toBe('The answer broke off before it was finished.');
  });

  it('keeps the conversation while no model is served, and shows it again when one returns', async () => {
    const bridge = fakeBridge({ models: ok(twoModels), ask: ok('done') });
    render(<AskView active onModels={() => {}} />);
    await settle();
    typeQuestion('Hello');
    fireEvent.click(button('Ask'));
    await settle();
    expect(said()).toEqual([['said user', 'YouHello']]);

    bridge.answer('models', ok(hosting([])));
    await act(() => vi.advanceTimersByTimeAsync(15_000));
    expect(document.querySelector('.talk')).toBeNull();
    expect(screen.getByText('No computer in your drune serves a model right now.')).toBeTruthy();

    bridge.answer('models', ok(hosting([{ name: 'qwen', machines: ['lab'] }])));
    await act(() => vi.advanceTimersByTimeAsync(15_000));
    expect((screen.getByLabelText('Model') as HTMLSelectElement).value).toBe('qwen');
    expect(said()).toEqual([['said user', 'YouHello']]);
  });

  it('sends nothing on Shift+Enter, while composing, or for a blank question', async () => {
    const bridge = fakeBridge({ models: ok(twoModels) });
    render(<AskView active onModels={() => {}} />);
    await settle();
    typeQuestion('line one');
    await pressEnter({ shiftKey: true });
    await pressEnter({ isComposing: true });
    typeQuestion('   ');
    expect(button('Ask').disabled).toBe(true);
    await pressEnter();
    expect(bridge.of('ask')).toHaveLength(0);
  });
});

describe('AskView, public drune', () => {
  async function openPublic(bridge: Bridge) {
    render(<AskView active onModels={() => {}} />);
    await settle();
    fireEvent.click(button('A public drune'));
    expect(button('A public drune').className).toBe('tab on');
    expect(button('A public drune').getAttribute('aria-pressed')).toBe('true');
    fireEvent.change(screen.getByLabelText('Public drune to chat with'), { target: { value: 'open' } });
    fireEvent.click(button('Search'));
    await settle();
    expect(bridge.of('public_drunes')[0].args).toEqual({ q: 'open' });
  }

  it('lists the drunes found with their prices and opens only those open for chat', async () => {
    const bridge = fakeBridge({
      models: ok(twoModels),
      public_drunes: ok([
        publicDrune({ description: 'Big models' }),
        publicDrune({ id: 'p2', name: 'Closed', open_chat: false }),
        publicDrune({ id: 'p3', name: 'Gratis', chat_price: 0 }),
        publicDrune({ id: 'p4', name: 'Unknown', chat_price: null, open_chat: null }),
      ]),
    });
    await openPublic(bridge);
    const lines = Array.from(document.querySelectorAll('.model p.small.muted')).map((p) => p.textContent);
    expect(lines).toEqual(['1.5 credits a message', 'Not open for chat', 'Free to chat', 'Price shown when you open it']);
    const closed = screen.getByRole('heading', { name: 'Closed' }).closest('.model') as HTMLElement;
    expect((within(closed).getByRole('button') as HTMLButtonElement).disabled).toBe(true);
  });

  it('asks for agreement to the price, sends the agreed price and unticks when the price moved', async () => {
    const bridge = fakeBridge({
      models: ok(twoModels),
      public_drunes: ok([publicDrune()]),
      public_chat: ok(terms(1500, 20, 25)),
    });
    await openPublic(bridge);
    fireEvent.click(button('Chat with this drune'));
    await settle();
    expect(bridge.of('public_chat')[0].args).toEqual({ druneId: 'p1' });
    expect(screen.getByText(/^Public drune/).textContent).toBe('Public drune Open Chat');
    expect(screen.getByText(/keeps none of it/).textContent).toBe(
      "Answered by the drune creator's computers, which see what you write. corvella.app keeps none of it. 0 of 20 messages left today.",
    );
    typeQuestion('Hi');
    const ask = button('Ask · 1.5 credits');
    expect(ask.disabled).toBe(true);
    expect(screen.getByText('Tick the box above to agree to the price before sending.')).toBeTruthy();
    await pressEnter();
    expect(bridge.of('ask')).toHaveLength(0);

    fireEvent.click(screen.getByLabelText('I agree to pay 1.5 credits for each message I send here'));
    expect(ask.disabled).toBe(false);
    bridge.answer('ask', failure('price_not_accepted', 409));
    bridge.answer('public_chat', ok(terms(2000)));
    fireEvent.click(ask);
    await settle();
    expect(bridge.of('ask')[0].args.guest).toEqual({ drune_id: 'p1', accept_price: 1500 });
    expect(bridge.of('ask')[0].args.model).toBe('mixtral');
    expect(screen.getByRole('alert').textContent).toBe(publicChatErrorText({ code: 'price_not_accepted' }));
    expect(box().value).toBe('Hi');
    expect(bridge.of('public_chat')).toHaveLength(2);
    const agree = screen.getByLabelText('I agree to pay 2 credits for each message I send here') as HTMLInputElement;
    expect(agree.checked).toBe(false);
    expect(button('Ask · 2 credits').disabled).toBe(true);
  });

  it('says so when the price moved after a question that went through', async () => {
    const bridge = fakeBridge({
      models: ok(twoModels), public_drunes: ok([publicDrune()]), public_chat: ok(terms(1000, null)), ask: ok('done'),
    });
    await openPublic(bridge);
    fireEvent.click(button('Chat with this drune'));
    await settle();
    expect(screen.getByText(/keeps none of it/).textContent).toMatch(/keeps none of it\. Your own drune: not counted\.$/);
    fireEvent.click(screen.getByLabelText('I agree to pay 1 credit for each message I send here'));
    bridge.answer('public_chat', ok(terms(1200, null)));
    typeQuestion('Hi');
    fireEvent.click(button('Ask · 1 credit'));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe(
      'The price of a message here is now 1.2 credits. Nothing more is sent until you agree to it.',
    );
  });

  it('a free drune needs no agreement; a failed pick leaves the search; "Change" and the tabs clear it', async () => {
    const bridge = fakeBridge({
      models: ok(twoModels), public_drunes: ok([publicDrune({ chat_price: 0 })]), public_chat: failure('not_found', 404),
    });
    await openPublic(bridge);
    fireEvent.click(button('Chat with this drune'));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('That drune is not open for chat.');
    expect(button('Chat with this drune')).toBeTruthy();

    bridge.answer('public_chat', ok(terms(0)));
    fireEvent.click(button('Chat with this drune'));
    await settle();
    expect(screen.getByText('Free: this drune charges nothing for a message.')).toBeTruthy();
    typeQuestion('Hi');
    expect(button('Ask').disabled).toBe(false);

    fireEvent.click(button('Change'));
    expect(screen.getByLabelText('Public drune to chat with')).toBeTruthy();
    expect((screen.getByLabelText('Public drune to chat with') as HTMLInputElement).value).toBe('');
    fireEvent.click(button('My drune'));
    expect(screen.getByLabelText('Model')).toBeTruthy();
  });

  it('offers another drune when the chosen one serves no chat model', async () => {
    const bridge = fakeBridge({
      models: ok(twoModels), public_drunes: ok([publicDrune()]), public_chat: ok({ models: [], allowance: terms(0).allowance }),
    });
    await openPublic(bridge);
    fireEvent.click(button('Chat with this drune'));
    await settle();
    expect(screen.getByText('Open Chat serves no chat model right now.')).toBeTruthy();
    fireEvent.click(button('Choose another drune'));
    expect(screen.getByLabelText('Public drune to chat with')).toBeTruthy();
    expect(bridge.of('models')).toHaveLength(1);
  });
});
