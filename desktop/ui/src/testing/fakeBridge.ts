// A stand-in for the desktop program behind the page's bridge, for the page's own tests. Each command
// is answered from a table: a fixed reply, a function of the arguments, or a reply the test settles
// later (to see a screen while its command runs).

export type Reply = { ok: unknown } | { err: unknown };
type Answer = Reply | ((args: Record<string, unknown>) => Reply | Promise<Reply>);
export type Call = { cmd: string; args: Record<string, unknown> };

type Hooks = { deliver(id: number, index: number, message: unknown): void; end(id: number, count: number): void };
const g = globalThis as unknown as {
  webkit?: { messageHandlers: Record<string, { postMessage(m: string): Promise<unknown> }> };
  __corvella: Hooks;
};

export const ok = (value: unknown): Reply => ({ ok: value });
export const err = (value: unknown): Reply => ({ err: value });
export const failure = (code: string, status = 0, retry_ms: number | null = null): Reply => ({
  err: { code, status, retry_ms },
});

/** A reply held back until the test settles it. */
export function held() {
  let settle!: (reply: Reply) => void;
  const promise = new Promise<Reply>((resolve) => (settle = resolve));
  return { answer: () => promise, settle };
}

export function fakeBridge(table: Record<string, Answer>) {
  const calls: Call[] = [];
  g.webkit = {
    messageHandlers: {
      corvella: {
        async postMessage(text: string) {
          const call = JSON.parse(text) as Call;
          calls.push(call);
          const entry = table[call.cmd];
          const reply = entry === undefined ? err(`Command ${call.cmd} not found`) : typeof entry === 'function' ? await entry(call.args) : entry;
          return JSON.stringify(reply);
        },
      },
    },
  };
  return {
    calls,
    /** The calls of one command, in order. */
    of: (cmd: string) => calls.filter((c) => c.cmd === cmd),
    /** Sets or replaces one command's answer. */
    answer: (cmd: string, answer: Answer) => {
      table[cmd] = answer;
    },
    /** Pushes one channel message, as the program does. */
    deliver: (channel: number, index: number, message: unknown) => g.__corvella.deliver(channel, index, message),
    end: (channel: number, count: number) => g.__corvella.end(channel, count),
  };
}

export function removeBridge() {
  delete g.webkit;
}
