// Records that only the computer, hardware and ask screens read (keys as the desktop program writes
// them). The records shared with the rest of the page live in lib/types.ts.
import type { Membership } from '../lib/types';

export type InUse = { for: string; drune: string | null; since: string | null; until: string | null };
export type RunningJob = {
  purpose: string | null;
  state: string | null;
  started_at: string | null;
  entry: string | null;
};
export type SharedTask = { workload: string | null; since: string | null };
export type Activity = { use: InUse | null; jobs: RunningJob[]; sessions: number; task: SharedTask | null };
export type PublicSummary = { member_of: Membership | null; activity: Activity | null };

export type ChatModel = { name: string };
export type Allowance = { daily_limit: number | null; used_today: number; price: number };
export type PublicChat = { models: ChatModel[]; allowance: Allowance };

export type Cpu = { model: string | null; cores: number | null };
export type Gpu = { name: string | null; memory_mb: number | null; driver: string | null };
export type Hardware = {
  os: string | null;
  os_version: string | null;
  cpu: Cpu | null;
  memory_mb: number | null;
  disk_free_mb: number | null;
  disk_total_mb: number | null;
  network_mbps: number | null;
  gpus: Gpu[];
  reported_at: string | null;
  benchmark: unknown;
  benchmarked_at: string | null;
};
export type Flag = { code: string; severity: string | null };
export type Specs = {
  id: string;
  name: string | null;
  approval: string | null;
  online: boolean;
  compute_class: string | null;
  hardware: Hardware;
  verification: { flags: Flag[] };
};
export type TestSummary = { result: unknown; why: string | null; detail: string | null };
