import { useState } from 'react';
import { commands } from '../lib/commands';
import { errorText } from '../lib/errors';
import { websiteHost } from '../lib/site';
import type { UninstallReport } from '../lib/types';

const REMOVE_LABEL = 'Remove this computer from my account';

// Takes Corvella off this computer after asking what to keep.
export function UninstallCard({ onGone }: { onGone: (report: UninstallReport) => void }) {
  const [open, setOpen] = useState(false);
  const [deleteModels, setDeleteModels] = useState(false);
  const [removeFromAccount, setRemoveFromAccount] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const uninstall = async () => {
    setBusy(true);
    setError(null);
    const fromAccount = removeFromAccount;
    try {
      onGone(await commands.uninstall({ delete_models: deleteModels, remove_from_account: fromAccount }));
    } catch (failure) {
      setBusy(false);
      setError(
        `${errorText(failure)} Nothing was removed.` +
          (fromAccount ? ` You can untick "${REMOVE_LABEL}" and remove it later on ${websiteHost}.` : ''),
      );
    }
  };

  return (
    <section className="card">
      <h2>Uninstall</h2>
      {!open ? (
        <>
          <p className="small muted">Takes Corvella off this computer. You are asked what to keep first.</p>
          <button type="button" onClick={() => setOpen(true)}>
            Uninstall Corvella…
          </button>
        </>
      ) : (
        <>
          <p className="small">
            This stops the agent and its models, signs you out, turns off start at login, and deletes Corvella's
            settings, logs and this computer's identity. It cannot be undone. Nothing outside Corvella's own folders
            is touched.
          </p>
          {error !== null && (
            <p className="notice error" role="alert">
              {error}
            </p>
          )}
          <label className="row">
            <input
              type="checkbox"
              checked={removeFromAccount}
              disabled={busy}
              onChange={(e) => setRemoveFromAccount(e.target.checked)}
            />
            {REMOVE_LABEL}
          </label>
          <label className="row">
            <input
              type="checkbox"
              checked={deleteModels}
              disabled={busy}
              onChange={(e) => setDeleteModels(e.target.checked)}
            />
            Delete the downloaded model files too
          </label>
          <p className="small muted">
            Model files can be tens of gigabytes. Left unticked, they stay on this computer and you are told where.
          </p>
          <div className="row">
            <button type="button" className="danger" disabled={busy} onClick={uninstall}>
              {busy ? 'Uninstalling…' : 'Uninstall now'}
            </button>
            <button
              type="button"
              disabled={busy}
              onClick={() => {
                setOpen(false);
                setError(null);
              }}
            >
              Cancel
            </button>
          </div>
        </>
      )}
    </section>
  );
}
