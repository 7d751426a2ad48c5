// The page's side of the desktop bridge: the only way the page reaches the desktop program.
//
// `invoke(name, args)` sends one command call and answers with a promise that resolves with the
// command's JSON answer or rejects with its error value (a CommandError record, or a plain text for
// the bridge's own refusals). A `Channel` passed inside the arguments receives numbered messages from
// the command while it runs; they are handed to its handler in number order, and the call's promise
// settles only once every message announced by the channel's end marker has been handed over.
//
// Wire form: the call goes out as the JSON text {"cmd": name, "args": {...}} to the script message
// handler "corvella"; a channel travels as {"__corvellaChannel": id}. The reply is the JSON text
// {"ok": answer} or {"err": error}. The program pushes channel traffic by calling
// window.__corvella.deliver(id, index, message) and window.__corvella.end(id, count).

type MessageHandler = { postMessage(message: string): Promise<unknown> };

interface BridgeWindow {
  webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  __corvella?: BridgeHooks;
}

interface BridgeHooks {
  deliver(id: number, index: number, message: unknown): void;
  end(id: number, count: number): void;
}

const HANDLER = 'corvella';
export const CHANNEL_KEY = '__corvellaChannel';

const channels = new Map<number, Channel<unknown>>();
let nextChannelId = 1;

function reportLater(error: unknown): void {
  // A handler's exception must not stop the delivery of later messages.
  setTimeout(() => {
    throw error;
  }, 0);
}

export class Channel<T> {
  readonly id: number;
  onmessage: (message: T) => void;
  private next = 0;
  private readonly held = new Map<number, T>();
  private endAt: number | undefined;
  private released = false;
  private readonly releaseWaiters: Array<() => void> = [];

  constructor(onmessage: (message: T) => void = () => {}) {
    this.id = nextChannelId++;
    this.onmessage = onmessage;
    channels.set(this.id, this as Channel<unknown>);
  }

  /** Hands over one numbered message, holding it until every earlier number has been handed over. */
  deliver(index: number, message: T): void {
    if (this.released || index < this.next || this.held.has(index)) return;
    this.held.set(index, message);
    while (this.held.has(this.next)) {
      const value = this.held.get(this.next) as T;
      this.held.delete(this.next);
      this.next++;
      try {
        this.onmessage(value);
      } catch (error) {
        reportLater(error);
      }
    }
    this.releaseIfDone();
  }

  /** The end marker: `count` messages were sent in all. */
  end(count: number): void {
    if (this.released) return;
    this.endAt = count;
    this.releaseIfDone();
  }

  /** True once the end marker has arrived (the channel may still wait for late messages). */
  get ended(): boolean {
    return this.endAt !== undefined;
  }

  get isReleased(): boolean {
    return this.released;
  }

  /** Resolves once the channel has been released. */
  whenReleased(): Promise<void> {
    if (this.released) return Promise.resolve();
    return new Promise((resolve) => this.releaseWaiters.push(resolve));
  }

  toJSON(): Record<string, number> {
    return { [CHANNEL_KEY]: this.id };
  }

  private releaseIfDone(): void {
    if (this.endAt === undefined || this.next < this.endAt) return;
    this.released = true;
    this.held.clear();
    channels.delete(this.id);
    for (const wake of this.releaseWaiters.splice(0)) wake();
  }
}

function bridgeWindow(): BridgeWindow {
  return globalThis as unknown as BridgeWindow;
}

function installHooks(): void {
  const w = bridgeWindow();
  if (w.__corvella) return;
  w.__corvella = {
    deliver(id, index, message) {
      channels.get(id)?.deliver(index, message);
    },
    end(id, count) {
      channels.get(id)?.end(count);
    },
  };
}

installHooks();

function channelsIn(args: Record<string, unknown>): Channel<unknown>[] {
  return Object.values(args).filter((v): v is Channel<unknown> => v instanceof Channel);
}

/** Calls a desktop command by name with one argument record. */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  installHooks();
  const handler = bridgeWindow().webkit?.messageHandlers?.[HANDLER];
  if (!handler) throw 'the desktop bridge is not available';
  const raw = await handler.postMessage(JSON.stringify({ cmd, args }));
  const reply = JSON.parse(String(raw)) as { ok?: unknown; err?: unknown };
  // A channel whose end marker came may still be waiting for messages that arrived late.
  await Promise.all(channelsIn(args).filter((c) => c.ended).map((c) => c.whenReleased()));
  if ('err' in reply) throw reply.err;
  return reply.ok as T;
}
