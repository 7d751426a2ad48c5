import { useState } from 'react';
import { commands } from '../lib/commands';
import { errorText } from '../lib/errors';
import { useReadWhenActive } from '../lib/useReadWhenActive';
import { websiteHost } from '../lib/site';
import type { Identity } from '../lib/types';

const ADDRESS = `${websiteHost}/gpu/account/identity`;

function pill(identity: Identity, status: string | null, pending: boolean): [string, string] {
  if (identity.verified) return ['pill ok', 'Verified'];
  if (pending) return ['pill warn', 'Waiting for review'];
  if (status === 'rejected' || status === 'revoked') return ['pill warn', 'Not accepted'];
  return ['pill', 'Not checked'];
}

// Where the account's identity check stands; the check itself is done on the website.
export function IdentityCheckCard({ active }: { active: boolean }) {
  const [identity, setIdentity] = useState<Identity | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [copied, setCopied] = useState(false);

  useReadWhenActive(active, () => commands.identity(), setIdentity, setError);

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(`https://${ADDRESS}`);
      setCopied(true);
    } catch {
      setCopied(false);
    }
  };

  const takeBack = async (checkId: string) => {
    setBusy(true);
    setError(null);
    try {
      setIdentity(await commands.identityCancel(checkId));
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };

  const status = identity?.check?.status ?? null;
  const pending = identity !== null && !identity.verified && status === 'pending';
  const refused = status === 'rejected' || status === 'revoked';
  const [tone, word] = identity ? pill(identity, status, pending) : ['', ''];
  return (
    <section className="card">
      <h2>Identity check</h2>
      {error !== null && (
        <p className="notice error" role="alert">
          {error}
        </p>
      )}
      {identity === null ? (
        error === null && <p className="muted">Looking…</p>
      ) : (
        <>
          <p>
            <span className={tone}>{word}</span>
          </p>
          {!identity.verified && refused && identity.check?.reason ? <p>Reason given: {identity.check.reason}</p> : null}
          <p className="small muted">
            {identity.required
              ? "Corvella checks who you are before you rent someone else's machine or ask for a payout. Using your own machines, earning and buying credits need no check."
              : 'No identity check is asked for right now.'}
          </p>
          {!identity.verified && (
            <>
              <p className="small">
                The check is done on the website: <code>{ADDRESS}</code>
              </p>
              <div className="row">
                <button type="button" onClick={copy}>
                  {copied ? 'Copied' : 'Copy the address'}
                </button>
                {pending && identity.check && (
                  <button type="button" disabled={busy} onClick={() => takeBack(identity.check!.id)}>
                    {busy ? 'Taking back…' : 'Take back my request'}
                  </button>
                )}
              </div>
            </>
          )}
        </>
      )}
    </section>
  );
}
