// The built page in a real browser (Debian's Chromium), with a stand-in for the desktop program's
// message handler: the page must start, call the bridge and draw the answer or the refusal.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { haveChromium, startBrowser, type Answers } from './browser';

let browser: Awaited<ReturnType<typeof startBrowser>> | undefined;

beforeAll(async () => {
  if (haveChromium) browser = await startBrowser();
});

afterAll(async () => {
  await browser?.close();
});

const open = (answers: Answers) => browser!.open(answers);

describe.skipIf(!haveChromium)('the page in Chromium', () => {
  it('asks for the session view and the about record once and shows the shell', async () => {
    const page = await open({
      session_view: { ok: { signed_in: true, account: { id: 'a', display_name: '', email: 'owner@example.com', confirmed: true }, server: 'https://corvella.app', offline: false } },
      about: { ok: { version: '0.2.0', system: 'linux', processor: 'x86_64' } },
    });
    await expect.poll(() => page.textContent('nav.side .side-foot')).toBe('Signed in as owner@example.comVersion 0.2.0');
    const calls = await page.evaluate(() => (window as unknown as { calls: string[] }).calls);
    expect(calls.filter((c) => c === 'session_view' || c === 'about')).toEqual(['session_view', 'about']);
    expect(await page.locator('main.shell').count()).toBe(1);
    expect(await page.locator('footer').count()).toBe(0);
    // The stylesheet is there: the dark background and the sidebar's width.
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe('rgb(7, 11, 26)');
    expect(await page.evaluate(() => document.querySelector('nav.side')!.getBoundingClientRect().width)).toBe(204);
    await page.close();
  });

  it('shows a failed session view as an alert and leaves the footer empty when about fails', async () => {
    const page = await open({
      session_view: { err: { code: 'network', retry_ms: null, status: 0 } },
      about: { err: 'Command about is not available yet' },
    });
    await expect.poll(() => page.textContent('[role=alert]')).toBe(
      'corvella.app could not be reached. Check the connection and try again.',
    );
    expect(await page.textContent('footer')).toBe('');
    expect(await page.locator('text=Starting…').count()).toBe(0);
    await page.close();
  });

  it('shows the sign-in gate when signed out', async () => {
    const page = await open({
      session_view: { ok: { signed_in: false, account: null, server: 'https://corvella.app', offline: false } },
      about: { ok: { version: '0.2.0', system: 'linux', processor: 'x86_64' } },
    });
    await expect.poll(() => page.textContent('main.gate h1')).toBe('Sign in to Corvella');
    expect(await page.textContent('footer')).toBe('Corvella 0.2.0 · linux x86_64');
    await page.close();
  });

  describe('the stylesheet', () => {
    const signedIn = {
      session_view: { ok: { signed_in: true, account: null, server: 'https://corvella.app', offline: false } },
      about: { ok: { version: '0.2.0', system: 'linux', processor: 'x86_64' } },
    };

    // A board of the given cards (and a notice first when asked), put into the content area.
    async function board(page: Awaited<ReturnType<typeof open>>, cards: number, notice = false) {
      await page.waitForSelector('main.shell .content');
      await page.evaluate(
        ({ cards, notice }) => {
          const board = document.createElement('div');
          board.className = 'board';
          board.id = 'fixture';
          if (notice) board.insertAdjacentHTML('beforeend', '<p class="notice">note</p>');
          for (let i = 0; i < cards; i++) board.insertAdjacentHTML('beforeend', '<section class="card"><h2>c</h2></section>');
          document.querySelector('.content')!.prepend(board);
        },
        { cards, notice },
      );
    }

    it("gives a board's cards the six accents in turn", async () => {
      const page = await open(signedIn);
      await board(page, 8, true);
      const accents = await page.evaluate(() =>
        [...document.querySelectorAll('#fixture > .card')].map((c) => getComputedStyle(c).getPropertyValue('--c').trim()),
      );
      expect(accents).toEqual(['#5aa8ff', '#3ddc97', '#ffb347', '#a78bfa', '#ff5c9a', '#ff7a59', '#5aa8ff', '#3ddc97']);
      expect(await page.evaluate(() => getComputedStyle(document.querySelector('#fixture > .notice')!).columnSpan)).toBe('all');
      await page.close();
    });

    it('shows a board with one card in one column up to 760 px wide', async () => {
      const page = await open(signedIn);
      await board(page, 1);
      const style = await page.evaluate(() => {
        const s = getComputedStyle(document.querySelector('#fixture')!);
        return [s.columnWidth, s.maxWidth];
      });
      expect(style).toEqual(['auto', '760px']);
      await page.close();
    });

    it('stops every animation under reduced motion', async () => {
      const page = await open(signedIn);
      await board(page, 2);
      const names = () =>
        page.evaluate(() => [
          getComputedStyle(document.querySelector('#fixture > .card')!).animationName,
          getComputedStyle(document.body, '::before').animationName,
          getComputedStyle(document.querySelector('.tab')!).transitionDuration,
        ]);
      expect((await names())[0]).not.toBe('none');
      await page.emulateMedia({ reducedMotion: 'reduce' });
      expect(await names()).toEqual(['none', 'none', '0s']);
      await page.close();
    });

    it('moves only what the compositor can move, and nothing while the window is hidden', async () => {
      const page = await open(signedIn);
      await board(page, 2);
      await page.evaluate(() =>
        document.querySelector('#fixture > .card')!.insertAdjacentHTML('beforeend', '<button class="primary">Go</button><span class="pill ok">On</span>'),
      );
      const endless = () =>
        page.evaluate(() =>
          document.getAnimations()
            .filter((a) => (a.effect as KeyframeEffect).getTiming().iterations === Infinity)
            .map((a) => ({
              name: (a as CSSAnimation).animationName,
              state: a.playState,
              properties: [...new Set((a.effect as KeyframeEffect).getKeyframes().flatMap((k) => Object.keys(k)))]
                .filter((p) => !['offset', 'computedOffset', 'easing', 'composite'].includes(p))
                .sort(),
            })),
        );
      const running = await endless();
      expect([...new Set(running.map((a) => a.name))].sort()).toEqual(['breathe', 'drift', 'glow', 'ping']);
      for (const a of running) {
        expect(a.properties.every((p) => p === 'opacity' || p === 'transform'), `${a.name}: ${a.properties}`).toBe(true);
        expect(a.state).toBe('running');
      }
      // The window hidden: the document says so, and every endless animation is paused.
      await page.evaluate(() => {
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
        document.dispatchEvent(new Event('visibilitychange'));
      });
      expect((await endless()).map((a) => a.state)).toEqual(running.map(() => 'paused'));
      // A card that appears meanwhile still comes in: its entrance is not held at its first frame.
      const entrance = await page.evaluate(() => {
        document.querySelector('#fixture')!.insertAdjacentHTML('beforeend', '<section class="card" id="late"><h2>late</h2></section>');
        return document.querySelector('#late')!.getAnimations().map((a) => [(a as CSSAnimation).animationName, a.playState]);
      });
      expect(entrance).toEqual([['rise', 'running']]);
      await page.close();
    });

    it('gives a labelled text field in a line the height of one input, and dark drop-down lists', async () => {
      const page = await open(signedIn);
      await board(page, 1);
      await page.evaluate(() =>
        document.querySelector('#fixture > .card')!.insertAdjacentHTML(
          'beforeend',
          '<form class="row"><label>Create another drune<input type="text"></label><button class="primary">Create drune</button></form>' +
            '<label>Model<select><option>a</option></select></label>',
        ),
      );
      const look = await page.evaluate(() => {
        const input = document.querySelector('#fixture form input')!.getBoundingClientRect();
        const select = getComputedStyle(document.querySelector('#fixture select')!);
        const option = getComputedStyle(document.querySelector('#fixture option')!);
        return { input: [Math.round(input.height), input.width > 300], select: select.backgroundColor, option: option.backgroundColor };
      });
      expect(look).toEqual({ input: [40, true], select: 'rgb(8, 13, 32)', option: 'rgb(8, 13, 32)' });
      await page.close();
    });

    it('turns the sidebar into a bar on top, without its foot, at 720 px and less', async () => {
      const page = await open(signedIn);
      await page.waitForSelector('nav.side');
      const side = () =>
        page.evaluate(() => [
          getComputedStyle(document.querySelector('nav.side')!).position,
          getComputedStyle(document.querySelector('.side-foot')!).display,
          getComputedStyle(document.querySelector('main.shell')!).gridTemplateColumns.split(' ').length,
        ]);
      await page.setViewportSize({ width: 1040, height: 720 });
      expect(await side()).toEqual(['sticky', 'block', 2]);
      await page.setViewportSize({ width: 720, height: 720 });
      expect(await side()).toEqual(['static', 'none', 1]);
      await page.close();
    });
  });
});
