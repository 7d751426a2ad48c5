// The built page in Debian's Chromium, for the browser tests: a production build of the page (as the
// desktop program embeds it) served from a made-up origin, and a stand-in for the program's message
// handler that answers each command from a table.
import { build } from 'vite';
import { chromium, type Browser, type Page } from 'playwright-core';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, resolve } from 'node:path';

export const CHROMIUM = '/usr/bin/chromium';
export const haveChromium = existsSync(CHROMIUM);
const FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];
const ORIGIN = 'http://page.test';
const TYPES: Record<string, string> = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

export type Answers = Record<string, { ok: unknown } | { err: unknown }>;

/** Builds the page and starts the browser; `close` ends both. */
export async function startBrowser() {
  const out = mkdtempSync(join(tmpdir(), 'corvella-page-'));
  // The page as the program embeds it: a production build (the test runner sets NODE_ENV=test).
  const runnerEnv = process.env.NODE_ENV;
  process.env.NODE_ENV = 'production';
  try {
    await build({ configFile: resolve(__dirname, '../vite.config.ts'), logLevel: 'silent', mode: 'production', build: { outDir: out } });
  } finally {
    process.env.NODE_ENV = runnerEnv;
  }
  const browser: Browser = await chromium.launch({ executablePath: CHROMIUM, args: FLAGS });

  /** A new page answering the commands from `answers` (window.calls lists the commands called). */
  async function open(answers: Answers, viewport?: { width: number; height: number }): Promise<Page> {
    const page = await browser.newPage(viewport ? { viewport } : undefined);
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

  async function close() {
    await browser.close();
    rmSync(out, { recursive: true, force: true });
  }

  return { open, close };
}
