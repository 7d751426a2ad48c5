// The records the desktop program answers the page with (keys as the program writes them).

export type CommandError = { code: string; status: number; retry_ms: number | null };

export type Account = { id: string; email: string | null; display_name: string | null; confirmed: boolean };
export type SessionSummary = { signed_in: boolean; account: Account | null; server: string; offline: boolean };

export type AboutSummary = {
  version: string;
  system: string;
  processor: string;
  start_at_login: boolean;
  computer_name: string;
  crash_reports: boolean;
  report_address: boolean;
  can_update: boolean;
};

export type UpdateSummary = { version: string; current: string; notes: string | null };
export type UninstallChoices = { delete_models: boolean; remove_from_account: boolean };
export type UninstallReport = {
  removed: string[];
  kept: string[];
  failed: string[];
  app: string | null;
  app_note: string | null;
};

export type IdentityCheck = {
  id: string;
  status: string | null;
  method: string | null;
  reason: string | null;
  submitted_at: string | null;
};
export type Identity = { required: boolean; method: string | null; verified: boolean; check: IdentityCheck | null };
export type Deletion = {
  can_delete: boolean;
  reasons: string[];
  detail: string | null;
  forfeits: { purchased: number; promotional: number };
};

export type Balances = {
  purchased: number;
  promotional: number;
  held: number;
  pending_earnings: number;
  settled_earnings: number;
};
export type Wallet = { balances: Balances; spendable: number; subcredits_per_credit: number; repeat: boolean | null };
export type Movement = {
  at: string | null;
  kind: string | null;
  memo: string | null;
  balance: string | null;
  amount: number;
};
export type WalletSummary = { wallet: Wallet; history: Movement[] };

export type Message = { role: string; content: string };
export type ChatStatus = { enabled: boolean; model: string | null; daily_limit: number; used_today: number };
export type ChatAnswer = { message: Message; used_today: number; daily_limit: number };

export type Drune = { id: string; name: string };
export type DruneMachine = {
  kind: string | null;
  name: string | null;
  ready: boolean | null;
  not_ready: string | null;
  device_id: string | null;
  lease_id: string | null;
};
export type DruneDetail = { id: string; name: string; public: boolean | null; machines: DruneMachine[] };
export type DrunesSummary = { drunes: DruneDetail[]; this_device: string | null };
export type Device = {
  id: string;
  kind: string | null;
  name: string | null;
  platform: string | null;
  approval: string | null;
  online: boolean;
  state: string | null;
  last_seen_at: string | null;
};
export type DevicesSummary = { devices: Device[]; this_device: string | null };
export type Code = { code: string; expires_at: string | null };

export type CatalogueModel = {
  name: string;
  title: string;
  about: string;
  licence: string;
  parameters: string;
  min_vram_mb: number;
  size_bytes: number;
};
export type Hosted = {
  name: string;
  state: string;
  done_bytes: number | null;
  total_bytes: number | null;
  detail: string | null;
};
export type Machine = {
  device_id: string;
  name: string;
  online: boolean;
  can_host: boolean;
  vram_total_mb: number | null;
  disk_free_mb: number | null;
  hosting: Hosted[];
};
export type Served = { name: string; machines: string[] };
export type HostingSummary = { catalogue: CatalogueModel[]; this: Machine | null; served: Served[] };

export type PublicDrune = {
  id: string;
  name: string;
  description: string | null;
  paid: boolean;
  computers: number | null;
  phones: number | null;
  open_chat: boolean | null;
  chat_price: number | null;
};
export type Membership = { device_id: string; drune: PublicDrune; joined_at: string | null; state: string | null };
export type Guest = { drune_id: string; accept_price: number };

export type Status = {
  version: string;
  device_id: string;
  name: string;
  server: string;
  connected: boolean;
  paused: boolean;
  can_run_jobs: boolean;
  models: unknown;
};
export type AgentCheck = { found: boolean; enrolled: boolean; status: Status | null; trouble: string | null };
export type Rules = {
  paused_by_hand: boolean;
  only_idle: boolean;
  idle_minutes: number;
  only_mains: boolean;
  only_hours: boolean;
  from_minute: number;
  to_minute: number;
};
export type Held = 'by_hand' | 'in_use' | 'idle_unknown' | 'on_battery' | 'power_unknown' | 'outside_hours';
export type ComputerSummary = { agent: AgentCheck; drune: Drune | null; rules: Rules; held: Held | null };
export type PairSummary = { device_id: string; drune: Drune | null; choose: Drune[] };
