import { useState } from 'react';
import { commands } from '../lib/commands';
import { errorText } from '../lib/errors';
import { formatAmount } from '../lib/format';
import { websiteHost } from '../lib/site';
import type { Deletion, SessionSummary } from '../lib/types';

// Closes the account for good, after showing what that means and asking for the word "delete".
export function DeleteAccountCard({ onView }: { onView: (view: SessionSummary) => void }) {
  const [deletion, setDeletion] = useState<Deletion | null>(null);
  const [typed, setTyped] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const look = async () => {
    setBusy(true);
    setError(null);
    try {
      setDeletion(await commands.deletion());
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };

  const remove = async () => {
    setBusy(true);
    setError(null);
    try {
      onView(await commands.deleteAccount());
    } catch (failure) {
      setError(errorText(failure));
      // The account may no longer be deletable: show what stands now.
      await commands.deletion().then(setDeletion, () => {});
    } finally {
      setBusy(false);
    }
  };

  const close = () => {
    setDeletion(null);
    setTyped('');
    setError(null);
  };

  const alert = error !== null && (
    <p className="notice error" role="alert">
      {error}
    </p>
  );

  if (deletion === null) {
    return (
      <section className="card">
        <h2>Delete my account</h2>
        {alert}
        <p className="muted">
          Closes your {websiteHost} account for good. You are shown what that means before anything is done.
        </p>
        <button type="button" disabled={busy} onClick={look}>
          {busy ? 'Looking…' : 'Delete my account…'}
        </button>
      </section>
    );
  }

  if (!deletion.can_delete) {
    return (
      <section className="card">
        <h2>Delete my account</h2>
        {alert}
        <p className="notice">Your account cannot be deleted right now.</p>
        <p>{deletion.detail ?? 'Something on the account is still live or owed.'}</p>
        <button type="button" onClick={close}>
          Close
        </button>
      </section>
    );
  }

  const forfeit = (deletion.forfeits?.purchased ?? 0) + (deletion.forfeits?.promotional ?? 0);
  return (
    <section className="card">
      <h2>Delete my account</h2>
      {alert}
      <p>This cannot be undone. Deleting your account:</p>
      <ul className="plain">
        <li>signs you out everywhere and erases your email address, name and password;</li>
        <li>removes every phone and computer on the account, this one included;</li>
        <li>
          {forfeit > 0 ? `gives up ${formatAmount(forfeit, 1000)} credits that are left` : 'gives up no credits: none are left'}.
        </li>
      </ul>
      <label>
        Type the word delete to go on
        <input type="text" autoComplete="off" value={typed} onChange={(e) => setTyped(e.target.value)} />
      </label>
      <div className="row">
        <button
          type="button"
          className="danger"
          disabled={busy || typed.trim().toLowerCase() !== 'delete'}
          onClick={remove}
        >
          {busy ? 'Deleting…' : 'Delete my account'}
        </button>
        <button type="button" disabled={busy} onClick={close}>
          Keep my account
        </button>
      </div>
    </section>
  );
}
