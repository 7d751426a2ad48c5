// The bridge probe page, built only for the desktop program's test build. Tests drive it through
// WebDriver: each helper answers a plain record that says what the page saw.
import { Channel, invoke } from '../src/lib/bridge';
import { pageMotion } from '../src/lib/motion';
import '../src/styles.css';

type Outcome = { ok: unknown } | { err: unknown };

async function call(cmd: string, args: Record<string, unknown> = {}): Promise<Outcome> {
  try {
    return { ok: await invoke(cmd, args) };
  } catch (err) {
    return { err };
  }
}

// Calls a command with a channel under `key`; records every message and when the answer came.
async function stream(cmd: string, key: string, args: Record<string, unknown> = {}) {
  const events: unknown[] = [];
  const channel = new Channel<unknown>((message) => events.push(message));
  const outcome = await call(cmd, { ...args, [key]: channel });
  return { outcome, events, releasedBeforeAnswer: channel.isReleased };
}

// Tries to reach an address directly from the page.
async function reach(url: string): Promise<string> {
  try {
    await fetch(url, { cache: 'no-store' });
    return 'reached';
  } catch {
    return 'blocked';
  }
}

const probe = { call, stream, reach, ready: true };
(globalThis as unknown as { probe: typeof probe }).probe = probe;
document.title = 'Corvella bridge probe';
// The page's motion, as on the page itself: the probe shows the same stylesheet.
pageMotion();
