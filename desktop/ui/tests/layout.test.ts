// Names as long as the service allows (80 characters, without a space to break at) on every screen
// that shows names, in Chromium at the window's smallest size and at its usual size: nothing may
// stick out of its card, and every button must be there to click.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { haveChromium, startBrowser, type Answers } from './browser';

const long = (what: string) => what.replace(/\W/g, '').repeat(80).slice(0, 80);
const email = `${'a'.repeat(68)}@example.com`;
const NAME = long('Workstation');
const DRUNE = long('Rendering');
const OTHER_DRUNE = long('Laboratory');
const MODEL = long('llama');
const GPU = long('GeForce');

const rules = {
  paused_by_hand: false, only_idle: true, idle_minutes: 5, only_mains: true, only_hours: true,
  from_minute: 1320, to_minute: 420,
};
const publicDrune = {
  id: 'p1', name: DRUNE, description: long('Frames for everyone '), paid: false, computers: 3, phones: 0,
  open_chat: true, chat_price: 1500,
};
const device = (id: string, over: Record<string, unknown> = {}) => ({
  id, kind: null, name: long(id), platform: 'linux', approval: 'approved', online: true, state: 'busy',
  last_seen_at: '2026-12-17T09:05:00Z', ...over,
});
const machine = (id: string) => ({ kind: null, name: long(id), ready: false, not_ready: long('driver too old'), device_id: id, lease_id: null });
const catalogueModel = { name: MODEL, title: long('Llama'), about: long('About'), licence: long('licence'), parameters: '8B', min_vram_mb: 8192, size_bytes: 4_368_000_000 };

const answers: Answers = {
  session_view: { ok: { signed_in: true, account: { id: 'a', email, display_name: long('Ann'), confirmed: true }, server: 'https://corvella.app', offline: false } },
  about: { ok: { version: '0.2.0', system: 'linux', processor: 'x86_64', start_at_login: false, computer_name: NAME, crash_reports: true, report_address: true, can_update: true } },
  computer: { ok: {
    agent: { found: true, enrolled: true, status: { version: '1.4.0', device_id: 'dev-1', name: NAME, server: 'https://corvella.app', connected: true, paused: false, can_run_jobs: true, models: null }, trouble: null },
    drune: { id: 'd1', name: OTHER_DRUNE }, rules, held: 'outside_hours',
  } },
  public_view: { ok: {
    member_of: null,
    activity: { use: { for: 'drune', drune: DRUNE, since: null, until: null }, jobs: [{ purpose: 'job', state: 'running', started_at: null, entry: long('train.py') }], sessions: 2, task: { workload: long('benchmark'), since: null } },
  } },
  public_drunes: { ok: [publicDrune, { ...publicDrune, id: 'p2', name: OTHER_DRUNE, chat_price: 0 }] },
  public_chat: { ok: { models: [{ name: MODEL }], allowance: { daily_limit: 20, used_today: 3, price: 1500 } } },
  drunes_view: { ok: {
    drunes: [
      { id: 'd1', name: OTHER_DRUNE, public: false, machines: [machine('dev-1'), machine('dev-2')] },
      { id: 'd2', name: DRUNE, public: true, machines: [] },
    ],
    this_device: 'dev-1',
  } },
  devices_view: { ok: { devices: [device('dev-1'), device('dev-2', { online: false }), device('ph-1', { kind: 'phone' })], this_device: 'dev-1' } },
  enrollment_codes: { ok: [{ code: 'ABCD-EFGH-IJKL', expires_at: null }] },
  models: { ok: {
    catalogue: [catalogueModel],
    this: { device_id: 'dev-1', name: NAME, online: true, can_host: true, vram_total_mb: 12288, disk_free_mb: 204800, hosting: [{ name: MODEL, state: 'failed', done_bytes: null, total_bytes: null, detail: long('detail') }] },
    served: [{ name: MODEL, machines: [long('dev-1'), long('dev-2')] }],
  } },
  specs: { ok: {
    id: 'dev-1', name: NAME, approval: 'approved', online: true, compute_class: long('gpu-large'),
    hardware: { os: long('linux'), os_version: long('12'), cpu: { model: long('Ryzen'), cores: 16 }, memory_mb: 65536, disk_free_mb: 512000, disk_total_mb: 1024000, network_mbps: 1000, gpus: [{ name: GPU, memory_mb: 24576, driver: long('550.1') }], reported_at: null, benchmark: null, benchmarked_at: null },
    verification: { flags: [{ code: long('flag'), severity: 'warning' }] },
  } },
  wallet_view: { ok: {
    wallet: { balances: { purchased: 2000, promotional: 1000, held: 0, pending_earnings: 3000, settled_earnings: 0 }, spendable: 3000, subcredits_per_credit: 1000, repeat: null },
    history: [{ at: '2026-12-17T09:05:00Z', kind: 'purchase', memo: long('memo'), balance: 'purchased', amount: 2000 }],
  } },
  chat_status: { ok: { enabled: true, model: MODEL, daily_limit: 20, used_today: 3 } },
  identity_view: { ok: { required: true, method: null, verified: false, check: null } },
  deletion_view: { ok: { can_delete: false, reasons: [long('reason')], detail: long('detail'), forfeits: { purchased: 0, promotional: 0 } } },
  update_check: { ok: { version: '0.3.0', current: '0.2.0', notes: long('notes') } },
};

/**
 * What sticks out in the shown board: elements wider than their card or reaching past its sides,
 * and buttons that are not the topmost thing at their own middle once scrolled into view.
 */
async function faults(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const out: string[] = [];
    const describe = (el: Element) =>
      `${el.tagName.toLowerCase()}${el.className ? '.' + String(el.className).replace(/ /g, '.') : ''} "${(el.textContent ?? '').slice(0, 24)}"`;
    const board = document.querySelector('.board:not([hidden])');
    if (!board) return ['no board shown'];
    for (const card of board.querySelectorAll('.card')) {
      const box = card.getBoundingClientRect();
      for (const el of card.querySelectorAll('*')) {
        const r = el.getBoundingClientRect();
        if (r.width === 0 && r.height === 0) continue;
        if (r.left < box.left - 0.5 || r.right > box.right + 0.5)
          out.push(`${describe(el)} is ${Math.round(r.width)} px wide at ${Math.round(r.left - box.left)} px in a ${Math.round(box.width)} px card`);
      }
      for (const button of card.querySelectorAll('button')) {
        button.scrollIntoView({ block: 'center', inline: 'center' });
        const r = button.getBoundingClientRect();
        const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        if (!top || !(button === top || button.contains(top))) out.push(`${describe(button)} is covered by ${top ? describe(top) : 'nothing'}`);
      }
    }
    return out;
  });
}

type Step = (page: Page) => Promise<void>;
const click = (name: string, nth = 0): Step => (page) => page.getByRole('button', { name, exact: true }).nth(nth).click();
const section = (label: string): Step => async (page) => {
  await page.locator('nav.side .tab', { hasText: label }).click();
  await page.waitForTimeout(50);
};
const fill = (label: string, value: string): Step => (page) => page.getByLabel(label, { exact: true }).first().fill(value);

// Each screen that shows names, and what is done there to open the forms that show them too.
const screens: Array<[string, Step[]]> = [
  ['This computer', [section('This computer')]],
  ['This computer, a public drune found', [section('This computer'), fill('Public drune name', DRUNE), click('Search'), click('Attach this computer')]],
  ['Drunes', [section('Drunes')]],
  ['Drunes, renaming', [section('Drunes'), click('Rename')]],
  ['Devices', [section('Devices')]],
  ['Devices, renaming', [section('Devices'), click('Rename', 1)]],
  ['Hardware', [section('Hardware')]],
  ['Models', [section('Models')]],
  ['Ask a model', [section('Ask a model')]],
  ['Ask a model, a public drune', [section('Ask a model'), click('A public drune'), fill('Public drune to chat with', DRUNE), click('Search')]],
  ['Wallet', [section('Wallet')]],
  ['Free chat', [section('Free chat')]],
  ['Settings', [section('Settings')]],
];

let browser: Awaited<ReturnType<typeof startBrowser>> | undefined;

beforeAll(async () => {
  if (haveChromium) browser = await startBrowser();
});

afterAll(async () => {
  await browser?.close();
});

describe.skipIf(!haveChromium)('80-character names', () => {
  describe.each([
    [400, 520],
    [1040, 720],
  ])('at %i x %i', (width, height) => {
    it.each(screens)('%s: nothing leaves its card and every button is there', async (_, steps) => {
      const page = await browser!.open(answers, { width, height });
      await page.waitForSelector('main.shell .board:not([hidden]) .card');
      for (const step of steps) await step(page);
      await page.waitForTimeout(100);
      expect(await faults(page)).toEqual([]);
      await page.close();
    });
  });
});
