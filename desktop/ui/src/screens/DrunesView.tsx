// The section "Drunes": the account's drunes with their machines; create, rename, delete, and put
// computers in or take machines out.
import { useEffect, useState, type FormEvent } from 'react';
import { commands } from '../lib/commands';
import { errorText } from '../lib/errors';
import type { Device, DruneDetail, DruneMachine, DrunesSummary } from '../lib/types';
import { useReadWhenActive } from '../lib/useReadWhenActive';
import { ConfirmRemoval, RenameForm } from './RowActions';

const NAME_LIMIT = 80;

/** Runs one drune command; true when it answered. */
type Act = (call: () => Promise<DrunesSummary>, confirmation?: string) => Promise<boolean>;

export function DrunesView({ active }: { active: boolean }) {
  const [summary, setSummary] = useState<DrunesSummary | null>(null);
  const [devices, setDevices] = useState<Device[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [status, setStatus] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [newName, setNewName] = useState('');

  useReadWhenActive(active, () => commands.drunes(), setSummary, setError);
  useEffect(() => {
    if (!active) return;
    commands.devices().then(
      (answer) => setDevices(answer.devices),
      () => {},
    );
  }, [active]);

  const act: Act = async (call, confirmation) => {
    setBusy(true);
    setError(null);
    setStatus(null);
    try {
      setSummary(await call());
      if (confirmation !== undefined) setStatus(confirmation);
      return true;
    } catch (failure) {
      setError(errorText(failure));
      commands.drunes().then(setSummary, () => {});
      return false;
    } finally {
      setBusy(false);
    }
  };

  async function create(event: FormEvent) {
    event.preventDefault();
    if (busy || newName.trim() === '') return;
    if (await act(() => commands.druneCreate(newName))) setNewName('');
  }

  const alert = error !== null && (
    <p className="notice error" role="alert">
      {error}
    </p>
  );

  if (summary === null) {
    return (
      <section className="card">
        <h2>Drunes</h2>
        {alert || <p className="muted">Looking…</p>}
      </section>
    );
  }

  return (
    <>
      {alert}
      {status !== null && (
        <p className="notice" role="status">
          {status}
        </p>
      )}
      <section className="card">
        <h2>Drunes</h2>
        <p className="muted">A drune is your own named group of machines. Nobody else can see or use it. Free.</p>
        {summary.this_device === null && (
          <p className="notice">This computer is not paired yet. Pair it on This computer, then put it in a drune here.</p>
        )}
        <form className="row" onSubmit={create}>
          <label>
            {summary.drunes.length > 0 ? 'Create another drune' : 'Create my free drune'}
            <input
              type="text"
              maxLength={NAME_LIMIT}
              placeholder="Render farm"
              value={newName}
              onChange={(event) => setNewName(event.target.value)}
            />
          </label>
          <button type="submit" className="primary" disabled={busy || newName.trim() === ''}>
            Create drune
          </button>
        </form>
      </section>
      {summary.drunes.map((drune) => (
        <DruneCard
          key={drune.id}
          drune={drune}
          thisDevice={summary.this_device}
          busy={busy}
          act={act}
          others={devices.filter(
            (device) => device.kind !== 'phone' && !drune.machines.some((m) => m.device_id === device.id),
          )}
        />
      ))}
    </>
  );
}

type CardProps = {
  drune: DruneDetail;
  thisDevice: string | null;
  busy: boolean;
  act: Act;
  others: Device[];
};

function machineNote(machine: DruneMachine): string {
  let note = ` · ${machine.kind === 'rented' ? 'rented' : 'yours'} · `;
  if (machine.ready) note += 'ready';
  else note += machine.not_ready ? `not ready: ${machine.not_ready}` : 'not ready';
  return note;
}

export function DruneCard({ drune, thisDevice, busy, act, others }: CardProps) {
  const [renameText, setRenameText] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [chosen, setChosen] = useState('');

  const here = thisDevice !== null && drune.machines.some((m) => m.device_id === thisDevice);
  const candidates = others.filter((device) => device.id !== thisDevice);

  async function rename(event: FormEvent) {
    event.preventDefault();
    if (busy || renameText === null || renameText.trim() === '') return;
    if (await act(() => commands.druneRename(drune.id, renameText))) setRenameText(null);
  }

  async function remove() {
    if (await act(() => commands.druneDelete(drune.id))) setConfirming(false);
  }

  async function add() {
    if (chosen === '') return;
    if (await act(() => commands.druneMember(drune.id, chosen, true))) setChosen('');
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
        question={<>Delete “{drune.name}”? Its machines stay on your account and keep running what they run.</>}
        action="Delete drune"
        busy={busy}
        onConfirm={remove}
        onKeep={() => setConfirming(false)}
      />
    );
  } else {
    foot = (
      <div className="row">
        <button type="button" disabled={busy} onClick={() => setRenameText(drune.name)}>
          Rename
        </button>
        <button type="button" disabled={busy} onClick={() => setConfirming(true)}>
          Delete…
        </button>
      </div>
    );
  }

  return (
    <section className="card">
      <h2>{drune.name}</h2>
      <p className="row">
        <span className="pill">{drune.public ? 'Public' : 'Private'}</span>
        {here && <span className="pill ok">This computer is here</span>}
      </p>
      {drune.machines.length === 0 ? (
        <p className="muted">No machine is in this drune yet.</p>
      ) : (
        <ul className="list">
          {drune.machines.map((machine, i) => (
            <li key={machine.device_id ?? machine.lease_id ?? i}>
              <span>
                <strong>{machine.name ?? 'Unnamed'}</strong>
                {machine.device_id && machine.device_id === thisDevice && <span className="muted"> · this computer</span>}
                <span className="muted small">{machineNote(machine)}</span>
              </span>
              {machine.device_id && (
                <button
                  type="button"
                  disabled={busy}
                  onClick={() => act(() => commands.druneMember(drune.id, machine.device_id as string, false))}
                >
                  Take out
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      {thisDevice !== null && !here && (
        <button
          type="button"
          className="primary"
          disabled={busy}
          onClick={() =>
            act(() => commands.druneMember(drune.id, thisDevice, true), `This computer is now in ${drune.name}.`)
          }
        >
          Put this computer here
        </button>
      )}
      {candidates.length > 0 && (
        <div className="row">
          <select
            aria-label={`A computer to add to ${drune.name}`}
            value={chosen}
            onChange={(event) => setChosen(event.target.value)}
          >
            <option value="">Add another computer…</option>
            {candidates.map((device) => (
              <option key={device.id} value={device.id}>
                {device.name ?? 'Unnamed'}
              </option>
            ))}
          </select>
          <button type="button" disabled={busy || chosen === ''} onClick={add}>
            Add
          </button>
        </div>
      )}
      {foot}
    </section>
  );
}
