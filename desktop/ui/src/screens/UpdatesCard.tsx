import { useEffect, useState } from 'react';
import { commands } from '../lib/commands';
import { errorText } from '../lib/errors';
import { formatBytesMB } from '../lib/format';
import type { AboutSummary, UpdateSummary } from '../lib/types';

/** How often a build that can update itself looks for a new release while the shell is open. */
export const CHECK_EVERY_MS = 21_600_000;

type Phase = 'idle' | 'checking' | 'newest' | 'installing';

// The program's version, a release found by the checks, and its installation with progress.
export function UpdatesCard({ about }: { about: AboutSummary | null }) {
  const [found, setFound] = useState<UpdateSummary | null>(null);
  const [phase, setPhase] = useState<Phase>('idle');
  const [progress, setProgress] = useState<[number, number | null] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const canUpdate = about?.can_update ?? false;

  useEffect(() => {
    if (!canUpdate) return;
    const silent = () => {
      commands.updateCheck().then(setFound, () => {});
    };
    silent();
    const timer = setInterval(silent, CHECK_EVERY_MS);
    return () => clearInterval(timer);
  }, [canUpdate]);

  const check = async () => {
    setPhase('checking');
    setError(null);
    try {
      const answer = await commands.updateCheck();
      setFound(answer);
      setPhase(answer ? 'idle' : 'newest');
    } catch (failure) {
      setError(errorText(failure));
      setPhase('idle');
    }
  };

  const install = async () => {
    setPhase('installing');
    setError(null);
    setProgress(null);
    try {
      // On success the program restarts and this page goes away.
      await commands.updateInstall((done, total) => setProgress([done, total]));
    } catch (failure) {
      setError(errorText(failure));
      setPhase('idle');
    }
  };

  const total = progress?.[1] ?? null;
  return (
    <section className="card">
      <h2>Updates</h2>
      <p className="small muted">
        This is version {about ? about.version : '…'}.
        {about !== null && !canUpdate && ' This build has no update key built in, so it cannot update itself.'}
      </p>
      {error !== null && (
        <p className="notice error" role="alert">
          {error}
        </p>
      )}
      {found ? (
        <>
          <p>
            <strong>Version {found.version} is available.</strong>
          </p>
          {found.notes && (
            <p className="small" style={{ whiteSpace: 'pre-wrap' }}>
              {found.notes}
            </p>
          )}
          <p className="small muted">
            Updating stops this computer's models for a moment, checks the package's signature, and restarts the app.
          </p>
          {phase === 'installing' ? (
            <>
              <p className="small" aria-live="polite">
                {progress === null
                  ? 'Starting…'
                  : `Downloading… ${formatBytesMB(progress[0])}${total ? ` of ${formatBytesMB(total)}` : ''}`}
              </p>
              {progress !== null && total ? (
                <progress max={total} value={progress[0]} aria-label="Downloading the update" />
              ) : null}
            </>
          ) : (
            <button type="button" className="primary" style={{ justifySelf: 'start' }} onClick={install}>
              Update and restart
            </button>
          )}
        </>
      ) : canUpdate ? (
        <div className="row">
          <button type="button" disabled={phase === 'checking'} onClick={check}>
            {phase === 'checking' ? 'Checking…' : 'Check for updates'}
          </button>
          {phase === 'newest' && <span className="small muted">This is the newest version.</span>}
        </div>
      ) : null}
    </section>
  );
}
