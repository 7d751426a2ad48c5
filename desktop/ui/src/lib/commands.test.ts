import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeBridge, ok, removeBridge } from '../testing/fakeBridge';
import { commands } from './commands';

afterEach(() => removeBridge());

type Case = [string, (c: typeof commands) => Promise<unknown>, string, Record<string, unknown>];

// Every method, the command it calls and the argument record it sends.
const cases: Case[] = [
  ['view', (c) => c.view(), 'session_view', {}],
  ['signIn', (c) => c.signIn('a@b.c', 'pw'), 'sign_in', { email: 'a@b.c', password: 'pw' }],
  ['signOut', (c) => c.signOut(), 'sign_out', {}],
  ['about', (c) => c.about(), 'about', {}],
  ['setStartAtLogin', (c) => c.setStartAtLogin(true), 'set_start_at_login', { on: true }],
  ['computer', (c) => c.computer(), 'computer', {}],
  ['pair', (c) => c.pair('box'), 'pair', { name: 'box' }],
  ['joinDrune', (c) => c.joinDrune({ id: 'd1', name: 'D' }), 'join_drune', { drune: { id: 'd1', name: 'D' } }],
  ['setPaused', (c) => c.setPaused(false), 'set_paused', { paused: false }],
  ['setRules', (c) => c.setRules({ paused_by_hand: true } as never), 'set_rules', { rules: { paused_by_hand: true } }],
  ['unpair', (c) => c.unpair(), 'unpair', {}],
  ['setCrashReports', (c) => c.setCrashReports(false), 'set_crash_reports', { on: false }],
  ['uninstall', (c) => c.uninstall({ delete_models: true, remove_from_account: false }), 'uninstall', { choices: { delete_models: true, remove_from_account: false } }],
  ['quit', (c) => c.quit(), 'quit', {}],
  ['updateCheck', (c) => c.updateCheck(), 'update_check', {}],
  ['updateInstall', (c) => c.updateInstall(() => {}), 'update_install', { progress: { __corvellaChannel: expect.any(Number) } }],
  ['models', (c) => c.models(), 'models', {}],
  ['orderModel', (c) => c.orderModel('m:1', true), 'order_model', { model: 'm:1', install: true }],
  ['ask', (c) => c.ask('m', [{ role: 'user', content: 'hi' }], () => {}), 'ask', { model: 'm', messages: [{ role: 'user', content: 'hi' }], pieces: { __corvellaChannel: expect.any(Number) }, guest: null }],
  ['ask as a guest', (c) => c.ask('m', [], () => {}, { drune_id: 'p', accept_price: 5 }), 'ask', { model: 'm', messages: [], pieces: { __corvellaChannel: expect.any(Number) }, guest: { drune_id: 'p', accept_price: 5 } }],
  ['publicChat', (c) => c.publicChat('p1'), 'public_chat', { druneId: 'p1' }],
  ['publicView', (c) => c.publicView(), 'public_view', {}],
  ['publicDrunes', (c) => c.publicDrunes('gpu'), 'public_drunes', { q: 'gpu' }],
  ['publicMember', (c) => c.publicMember('p1', true), 'public_member', { druneId: 'p1', attach: true }],
  ['signUp', (c) => c.signUp('a@b.c', 'pw', 'Ada'), 'sign_up', { email: 'a@b.c', password: 'pw', displayName: 'Ada' }],
  ['requestReset', (c) => c.requestReset('a@b.c'), 'request_reset', { email: 'a@b.c' }],
  ['wallet', (c) => c.wallet(), 'wallet_view', {}],
  ['walletConvert', (c) => c.walletConvert(1200, 'key-1'), 'wallet_convert', { amount: 1200, key: 'key-1' }],
  ['chatStatus', (c) => c.chatStatus(), 'chat_status', {}],
  ['chatAsk', (c) => c.chatAsk([{ role: 'user', content: 'x' }]), 'chat_ask', { messages: [{ role: 'user', content: 'x' }] }],
  ['identity', (c) => c.identity(), 'identity_view', {}],
  ['identityCancel', (c) => c.identityCancel('c-1'), 'identity_cancel', { checkId: 'c-1' }],
  ['deletion', (c) => c.deletion(), 'deletion_view', {}],
  ['deleteAccount', (c) => c.deleteAccount(), 'delete_account', { confirm: 'delete' }],
  ['drunes', (c) => c.drunes(), 'drunes_view', {}],
  ['druneCreate', (c) => c.druneCreate('D'), 'drune_create', { name: 'D' }],
  ['druneRename', (c) => c.druneRename('d1', 'E'), 'drune_rename', { druneId: 'd1', name: 'E' }],
  ['druneDelete', (c) => c.druneDelete('d1'), 'drune_delete', { druneId: 'd1' }],
  ['druneMember', (c) => c.druneMember('d1', 'v1', false), 'drune_member', { druneId: 'd1', deviceId: 'v1', add: false }],
  ['devices', (c) => c.devices(), 'devices_view', {}],
  ['deviceRename', (c) => c.deviceRename('v1', 'N'), 'device_rename', { deviceId: 'v1', name: 'N' }],
  ['deviceRemove', (c) => c.deviceRemove('v1'), 'device_remove', { deviceId: 'v1' }],
  ['enrollmentCodes', (c) => c.enrollmentCodes(3), 'enrollment_codes', { count: 3 }],
  ['specs', (c) => c.specs(), 'specs', {}],
  ['retest', (c) => c.retest(), 'retest', {}],
  ['testComputer', (c) => c.testComputer(), 'test_computer', {}],
  ['stopAsking', (c) => c.stopAsking(), 'stop_asking', {}],
];

describe('commands', () => {
  it('has one method for each of the 46 commands', () => {
    expect(Object.keys(commands)).toHaveLength(46);
    const called = new Set(cases.map(([, , cmd]) => cmd));
    expect(called.size).toBe(46);
  });

  it.each(cases)('%s calls its command with its argument record', async (_, call, cmd, args) => {
    const bridge = fakeBridge({ [cmd]: ok('answer') });
    await expect(call(commands)).resolves.toBe('answer');
    expect(bridge.calls).toEqual([{ cmd, args }]);
  });

  it('hands update progress over as bytes done and bytes in all, null when unknown', async () => {
    const seen: Array<[number, number | null]> = [];
    const bridge = fakeBridge({
      update_install: (args) => {
        const id = (args.progress as { __corvellaChannel: number }).__corvellaChannel;
        bridge.deliver(id, 1, [20, 50]);
        bridge.deliver(id, 0, [10, null]);
        bridge.end(id, 2);
        return ok(null);
      },
    });
    await commands.updateInstall((done, total) => seen.push([done, total]));
    expect(seen).toEqual([
      [10, null],
      [20, 50],
    ]);
  });

  it("hands each piece of an answer to the caller's handler", async () => {
    const onPiece = vi.fn();
    const bridge = fakeBridge({
      ask: (args) => {
        const id = (args.pieces as { __corvellaChannel: number }).__corvellaChannel;
        bridge.deliver(id, 0, 'Hel');
        bridge.deliver(id, 1, 'lo');
        bridge.end(id, 2);
        return ok('done');
      },
    });
    await expect(commands.ask('m', [], onPiece)).resolves.toBe('done');
    expect(onPiece.mock.calls).toEqual([['Hel'], ['lo']]);
  });
});
