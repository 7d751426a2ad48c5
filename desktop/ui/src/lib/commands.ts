// The command wrapper: one method per desktop command. Screens call these and nothing else; each
// method returns the bridge call's promise unchanged.
import { Channel, invoke } from './bridge';

type Json = unknown;

export const commands = {
  view: () => invoke('session_view'),
  signIn: (email: string, password: string) => invoke('sign_in', { email, password }),
  signOut: () => invoke('sign_out'),
  about: () => invoke('about'),
  setStartAtLogin: (on: boolean) => invoke<boolean>('set_start_at_login', { on }),
  computer: () => invoke('computer'),
  pair: (name: string) => invoke('pair', { name }),
  joinDrune: (drune: Json) => invoke('join_drune', { drune }),
  setPaused: (paused: boolean) => invoke('set_paused', { paused }),
  setRules: (rules: Json) => invoke('set_rules', { rules }),
  unpair: () => invoke('unpair'),
  setCrashReports: (on: boolean) => invoke<boolean>('set_crash_reports', { on }),
  uninstall: (choices: Json) => invoke('uninstall', { choices }),
  quit: () => invoke('quit'),
  updateCheck: () => invoke('update_check'),
  updateInstall: (onProgress: (done: number, total: number | null) => void) =>
    invoke('update_install', {
      progress: new Channel<[number, number | null]>(([done, total]) => onProgress(done, total ?? null)),
    }),
  models: () => invoke('models'),
  orderModel: (model: string, install: boolean) => invoke('order_model', { model, install }),
  ask: (model: string, messages: Json[], onPiece: (piece: string) => void, guest?: Json | null) =>
    invoke<string>('ask', { model, messages, pieces: new Channel<string>(onPiece), guest: guest ?? null }),
  publicChat: (druneId: string) => invoke('public_chat', { druneId }),
  publicView: () => invoke('public_view'),
  publicDrunes: (q: string) => invoke('public_drunes', { q }),
  publicMember: (druneId: string, attach: boolean) => invoke('public_member', { druneId, attach }),
  signUp: (email: string, password: string, displayName: string) =>
    invoke('sign_up', { email, password, displayName }),
  requestReset: (email: string) => invoke('request_reset', { email }),
  wallet: () => invoke('wallet_view'),
  walletConvert: (amount: number, key: string) => invoke('wallet_convert', { amount, key }),
  chatStatus: () => invoke('chat_status'),
  chatAsk: (messages: Json[]) => invoke('chat_ask', { messages }),
  identity: () => invoke('identity_view'),
  identityCancel: (checkId: string) => invoke('identity_cancel', { checkId }),
  deletion: () => invoke('deletion_view'),
  deleteAccount: () => invoke('delete_account', { confirm: 'delete' }),
  drunes: () => invoke('drunes_view'),
  druneCreate: (name: string) => invoke('drune_create', { name }),
  druneRename: (druneId: string, name: string) => invoke('drune_rename', { druneId, name }),
  druneDelete: (druneId: string) => invoke('drune_delete', { druneId }),
  druneMember: (druneId: string, deviceId: string, add: boolean) =>
    invoke('drune_member', { druneId, deviceId, add }),
  devices: () => invoke('devices_view'),
  deviceRename: (deviceId: string, name: string) => invoke('device_rename', { deviceId, name }),
  deviceRemove: (deviceId: string) => invoke('device_remove', { deviceId }),
  enrollmentCodes: (count: number) => invoke('enrollment_codes', { count }),
  specs: () => invoke('specs'),
  retest: () => invoke('retest'),
  testComputer: () => invoke('test_computer'),
  stopAsking: () => invoke('stop_asking'),
};
