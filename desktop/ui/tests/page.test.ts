// The built page in a real browser (Debian's Chromium), with a stand-in for the desktop program's
// message handler: the page must start, call the bridge and draw the answer or the refusal.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { build } from 'vite';
import { chromium, type Browser } from 'playwright-core';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, resolve } from 'node:path';

const CHROMIUM = '/usr/bin/chromium';
const FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];
const ORIGIN = 'http://page.test';
const TYPES: Record<string, string> = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

let out = '';
let browser: Browser | undefined;

beforeAll(async () => {
  out = mkdtempSync(join(tmpdir(), 'corvella-page-'));
  // The page as the program embeds it: a production build (the test runner sets NODE_ENV=test).
  const runnerEnv = process.env.NODE_ENV;
  process.env.NODE_ENV = 'production';
  try {
    await build({ configFile: resolve(__dirname, '../vite.config.ts'), logLevel: 'silent', mode: 'production', build: { outDir: out } });
  } finally {
    process.env.NODE_ENV = runnerEnv;
  }
  if (existsSync(CHROMIUM)) browser = await chromium.launch({ executablePath: CHROMIUM, args: FLAGS });
});

afterAll(async () => {
  await browser?.close();
  rmSync(out, { recursive: true, force: true });
});

async function open(answers: Record<string, { ok: unknown } | { err: unknown }>) {
  const page = await browser!.newPage();
  await page.route(`${ORIGIN}/**`, (route) => {
    const path = new URL(route.request().url()).pathname;
    const file = join(out, path === '/' ? 'index.html' : path);
    if (!existsSync(file)) return route.fulfill({ status: 404 });
    return route.fulfill({ body: readFileSync(file), contentType: TYPES[extname(file)] ?? 'application/octet-stream' });
  });
  await page.addInitScript((table) => {
    const calls: string[] = [];
    (window as unknown as { calls: string[] }).calls = calls;
    (window as unknown as { webkit: unknown }).webkit = {
      messageHandlers: {
        corvella: {
          postMessage: async (text: string) => {
            const { cmd } = JSON.parse(text);
            calls.push(cmd);
            return JSON.stringify(table[cmd] ?? { err: `Command ${cmd} not found` });
          },
        },
      },
    };
  }, answers);
  await page.goto(`${ORIGIN}/`);
  return page;
}

describe.skipIf(!existsSync(CHROMIUM))('the page in Chromium', () => {
  it('asks for the session view and the about record and shows both', async () => {
    const page = await open({
      session_view: { ok: { signed_in: true, account: { display_name: '', email: 'owner@example.com' } } },
      about: { ok: { version: '0.2.0', system: 'linux', processor: 'x86_64' } },
    });
    await expect.poll(() => page.textContent('footer')).toBe('Corvella 0.2.0 · linux x86_64');
    expect(await page.textContent('.status')).toBe('Signed in as owner@example.com');
    expect(await page.evaluate(() => (window as unknown as { calls: string[] }).calls)).toEqual(['session_view', 'about']);
    expect(await page.locator('[role=alert]').count()).toBe(0);
    await page.close();
  });

  it('shows a failed session view as an alert and leaves the footer empty when about fails', async () => {
    const page = await open({
      session_view: { err: { code: 'network', retry_ms: null, status: 0 } },
      about: { err: 'Command about is not available yet' },
    });
    await expect.poll(() => page.textContent('[role=alert]')).toBe('network');
    expect(await page.textContent('footer')).toBe('');
    expect(await page.locator('text=Starting…').count()).toBe(0);
    await page.close();
  });
});
