// The section "Devices": every phone and computer of the account, renaming and removing them, and
// one-time codes that enroll computers without a screen.
import { useState, type FormEvent } from 'react';
import { commands } from '../lib/commands';
import { errorText } from '../lib/errors';
import { websiteHost } from '../lib/site';
import { useReadWhenActive } from '../lib/useReadWhenActive';
import type { Code, Device, DevicesSummary } from '../lib/types';
import { ConfirmRemoval, RenameForm } from './RowActions';

const NAME_LIMIT = 80;
const MIN_CODES = 1;
const MAX_CODES = 10;

export const approvalLabels: Record<string, { label: string; tone: 'ok' | 'warn' }> = {
  pending: { label: 'Waiting for review', tone: 'warn' },
  approved: { label: 'Approved', tone: 'ok' },
  restricted: { label: 'Restricted', tone: 'warn' },
  rejected: { label: 'Turned down', tone: 'warn' },
  suspended: { label: 'Suspended', tone: 'warn' },
  quarantined: { label: 'Needs a new test', tone: 'warn' },
};

/** The connection line of a device. */
export function deviceStatusText(device: Device): string {
  if (device.online) return device.state ? `Online · ${device.state}` : 'Online';
  if (!device.last_seen_at) return 'Never connected';
  const seen = new Date(device.last_seen_at);
  if (Number.isNaN(seen.getTime())) return 'Offline';
  return `Offline · last seen ${seen.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' })}`;
}

/** Runs one device command; true when it answered. */
type Act = (call: () => Promise<DevicesSummary>) => Promise<boolean>;

export function DevicesView({ active }: { active: boolean }) {
  const [summary, setSummary] = useState<DevicesSummary | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useReadWhenActive(active, () => commands.devices(), setSummary, setError);

  const act: Act = async (call) => {
    setBusy(true);
    setError(null);
    try {
      setSummary(await call());
      return true;
    } catch (failure) {
      setError(errorText(failure));
      commands.devices().then(setSummary, () => {});
      return false;
    } finally {
      setBusy(false);
    }
  };

  const alert = error !== null && (
    <p className="notice error" role="alert">
      {error}
    </p>
  );

  if (summary === null) {
    return (
      <section className="card">
        <h2>Devices</h2>
        {alert || <p className="muted">Looking…</p>}
      </section>
    );
  }

  return (
    <>
      <section className="card">
        <h2>Devices</h2>
        <p className="muted">Every phone and computer on your account.</p>
        {alert}
        {summary.devices.length === 0 ? (
          <p className="muted">No device yet. Pair this computer on This computer.</p>
        ) : (
          summary.devices.map((device) => (
            <DeviceRow
              key={device.id}
              device={device}
              mine={device.id === summary.this_device}
              busy={busy}
              act={act}
            />
          ))
        )}
      </section>
      <AddComputerCard />
    </>
  );
}

type RowProps = { device: Device; mine: boolean; busy: boolean; act: Act };

export function DeviceRow({ device, mine, busy, act }: RowProps) {
  const [renameText, setRenameText] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const approval = device.approval !== null && Object.hasOwn(approvalLabels, device.approval)
    ? approvalLabels[device.approval]
    : null;

  let about = device.kind === 'phone' ? 'Phone' : 'Computer';
  if (device.platform) about += ` · ${device.platform}`;
  about += ` · ${deviceStatusText(device)}`;

  async function rename(event: FormEvent) {
    event.preventDefault();
    if (busy || renameText === null || renameText.trim() === '') return;
    if (await act(() => commands.deviceRename(device.id, renameText))) setRenameText(null);
  }

  async function remove() {
    await act(() => commands.deviceRemove(device.id));
    setConfirming(false);
  }

  let foot;
  if (renameText !== null) {
    foot = (
      <RenameForm
        text={renameText}
        maxLength={NAME_LIMIT}
        busy={busy}
        onText={setRenameText}
        onSave={rename}
        onCancel={() => setRenameText(null)}
      />
    );
  } else if (confirming) {
    foot = (
      <ConfirmRemoval
        question={
          <>
            Remove “{device.name ?? 'this device'}” from your account? It stops working for you until it is added
            again. Its history stays in the books.
          </>
        }
        action="Remove"
        busy={busy}
        onConfirm={remove}
        onKeep={() => setConfirming(false)}
      />
    );
  } else {
    foot = (
      <div className="row">
        <button type="button" disabled={busy} onClick={() => setRenameText(device.name ?? '')}>
          Rename
        </button>
        {!mine && (
          <button type="button" disabled={busy} onClick={() => setConfirming(true)}>
            Remove…
          </button>
        )}
      </div>
    );
  }

  return (
    <div className="model">
      <h3>
        {device.name ?? 'Unnamed'}
        {mine && <span className="muted"> · this computer</span>}
      </h3>
      <p className="small muted">{about}</p>
      {approval !== null && (
        <p>
          <span className={`pill ${approval.tone}`}>{approval.label}</span>
        </p>
      )}
      {foot}
      {mine && <p className="small muted">To take this computer off your account, use Unpair on This computer.</p>}
    </div>
  );
}

/** The count a typed value stands for: 1 to 10, and 1 for anything that is no number or 0. */
export function codeCount(typed: string): number {
  const n = Number(typed);
  if (typed.trim() === '' || !Number.isFinite(n) || n === 0) return MIN_CODES;
  return Math.min(MAX_CODES, Math.max(MIN_CODES, n));
}

export function AddComputerCard() {
  const [count, setCount] = useState(1);
  const [codes, setCodes] = useState<Code[] | null>(null);
  const [asking, setAsking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);

  async function getCodes(event: FormEvent) {
    event.preventDefault();
    setAsking(true);
    setError(null);
    setCopied(false);
    try {
      setCodes(await commands.enrollmentCodes(count));
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setAsking(false);
    }
  }

  async function copy() {
    if (codes === null) return;
    try {
      await navigator.clipboard.writeText(codes.map((c) => c.code).join('\n'));
      setCopied(true);
    } catch {
      setError('The codes could not be copied. Select them and copy by hand.');
    }
  }

  return (
    <section className="card">
      <h2>Add a computer</h2>
      <p className="muted">
        The simplest way: install Corvella on the other computer and sign in there. For a machine with no screen, use a
        one-time code.
      </p>
      {error !== null && (
        <p className="notice error" role="alert">
          {error}
        </p>
      )}
      <form className="row" onSubmit={getCodes}>
        <label className="row">
          Codes
          <input
            type="number"
            min={MIN_CODES}
            max={MAX_CODES}
            step={1}
            value={count}
            onChange={(event) => setCount(codeCount(event.target.value))}
          />
        </label>
        <button type="submit" disabled={asking}>
          {asking ? 'Asking…' : 'Get codes'}
        </button>
      </form>
      {codes !== null && (
        <>
          <ul className="list codes">
            {codes.map((c, i) => (
              <li key={i}>
                <code>{c.code}</code>
              </li>
            ))}
          </ul>
          <div className="row">
            <button type="button" onClick={copy}>
              {copied ? 'Copied' : codes.length === 1 ? 'Copy the code' : 'Copy the codes'}
            </button>
            <button
              type="button"
              onClick={() => {
                setCodes(null);
                setCopied(false);
              }}
            >
              Done
            </button>
          </div>
          <p className="small muted">
            Each code enrolls one computer, once, and stops working after 24 hours. They are shown only here: copy them
            now. On the other machine, follow {websiteHost}/install and give it one code.
          </p>
        </>
      )}
    </section>
  );
}
