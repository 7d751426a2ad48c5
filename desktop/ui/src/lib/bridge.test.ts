import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Channel, invoke } from './bridge';

type Reply = { ok: unknown } | { err: unknown };
type Hooks = { deliver(id: number, i: number, m: unknown): void; end(id: number, n: number): void };
const g = globalThis as unknown as {
  webkit?: { messageHandlers: Record<string, { postMessage(m: string): Promise<unknown> }> };
  __corvella: Hooks;
};

// A stand-in for the desktop program's side: records what the page sent and answers with `answer`.
function backend(answer: (call: { cmd: string; args: Record<string, unknown> }) => Promise<Reply> | Reply) {
  const sent: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  g.webkit = {
    messageHandlers: {
      corvella: {
        async postMessage(text: string) {
          const call = JSON.parse(text);
          sent.push(call);
          return JSON.stringify(await answer(call));
        },
      },
    },
  };
  return sent;
}

afterEach(() => {
  delete g.webkit;
});

describe('channel delivery order', () => {
  const cases: Array<{ name: string; steps: Array<['m', number] | ['end', number]>; want: number[]; released: boolean }> = [
    { name: 'in order', steps: [['m', 0], ['m', 1], ['m', 2], ['end', 3]], want: [0, 1, 2], released: true },
    { name: 'later messages first are held', steps: [['m', 1], ['m', 2], ['m', 0], ['end', 3]], want: [0, 1, 2], released: true },
    { name: 'end marker before the last messages', steps: [['m', 0], ['end', 3], ['m', 2], ['m', 1]], want: [0, 1, 2], released: true },
    { name: 'a gap keeps the channel open', steps: [['m', 0], ['m', 2], ['end', 3]], want: [0], released: false },
    { name: 'duplicates and late copies are dropped', steps: [['m', 0], ['m', 0], ['m', 1], ['end', 2], ['m', 1], ['m', 2]], want: [0, 1], released: true },
    { name: 'no messages at all', steps: [['end', 0]], want: [], released: true },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const seen: number[] = [];
      const channel = new Channel<number>((m) => seen.push(m));
      for (const [kind, n] of c.steps) {
        if (kind === 'm') g.__corvella.deliver(channel.id, n, n);
        else g.__corvella.end(channel.id, n);
      }
      expect(seen).toEqual(c.want);
      expect(channel.isReleased).toBe(c.released);
    });
  }

  it('a throwing handler does not stop later messages', () => {
    vi.useFakeTimers();
    try {
      const seen: number[] = [];
      const channel = new Channel<number>((m) => {
        seen.push(m);
        if (m === 0) throw new Error('handler failed');
      });
      g.__corvella.deliver(channel.id, 0, 0);
      g.__corvella.deliver(channel.id, 1, 1);
      expect(seen).toEqual([0, 1]);
      expect(() => vi.runAllTimers()).toThrow('handler failed');
    } finally {
      vi.useRealTimers();
    }
  });

  it('messages for unknown or released channels are ignored', () => {
    const seen: unknown[] = [];
    const channel = new Channel((m) => seen.push(m));
    g.__corvella.end(channel.id, 0);
    g.__corvella.deliver(channel.id, 0, 'late');
    g.__corvella.deliver(987654, 0, 'nobody');
    expect(seen).toEqual([]);
  });
});

describe('invoke', () => {
  it('sends the name and the argument record as JSON text and resolves with the answer', async () => {
    const sent = backend(() => ({ ok: { version: '0.2.0' } }));
    await expect(invoke('about')).resolves.toEqual({ version: '0.2.0' });
    await expect(invoke('set_paused', { paused: true })).resolves.toEqual({ version: '0.2.0' });
    expect(sent).toEqual([
      { cmd: 'about', args: {} },
      { cmd: 'set_paused', args: { paused: true } },
    ]);
  });

  it('rejects with the error value unchanged', async () => {
    const record = { code: 'network', retry_ms: null, status: 0 };
    backend((call) => (call.cmd === 'sign_out' ? { err: record } : { err: 'Command nope not found' }));
    await expect(invoke('sign_out')).rejects.toEqual(record);
    await expect(invoke('nope')).rejects.toBe('Command nope not found');
  });

  it('resolves with null answers', async () => {
    backend(() => ({ ok: null }));
    await expect(invoke('quit')).resolves.toBeNull();
  });

  it('sends a channel as its id and settles only after the channel is released', async () => {
    const order: string[] = [];
    const sent = backend(async (call) => {
      const id = (call.args.pieces as { __corvellaChannel: number }).__corvellaChannel;
      // Messages 1 and 2 overtake 0, and the end marker overtakes message 0.
      g.__corvella.deliver(id, 1, 'b');
      g.__corvella.deliver(id, 2, 'c');
      g.__corvella.end(id, 3);
      setTimeout(() => g.__corvella.deliver(id, 0, 'a'), 5);
      return { ok: 'done' };
    });
    const pieces = new Channel<string>((p) => order.push(p));
    const answer = await invoke('ask', { model: 'm', messages: [], pieces, guest: null });
    order.push(`answer:${answer}`);
    expect(order).toEqual(['a', 'b', 'c', 'answer:done']);
    expect(typeof (sent[0].args.pieces as Record<string, unknown>).__corvellaChannel).toBe('number');
  });

  it('fails plainly when the page runs outside the desktop program', async () => {
    await expect(invoke('about')).rejects.toBe('the desktop bridge is not available');
  });
});

beforeEach(() => {
  vi.useRealTimers();
});
