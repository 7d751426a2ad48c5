import { useEffect, useRef, useState } from 'react';
import { AppShell } from './AppShell';
import { commands } from './lib/commands';
import { errorText } from './lib/errors';
import type { AboutSummary, SessionSummary, UninstallReport } from './lib/types';
import { SignInGate } from './screens/SignInGate';
import { UninstallResult } from './screens/UninstallResult';

// The root of the page: reads the session view and the about record once, then shows the sign-in
// gate or the shell, and after an uninstall only its result.
export function App() {
  const [view, setView] = useState<SessionSummary | null>(null);
  const [about, setAbout] = useState<AboutSummary | null>(null);
  const [startError, setStartError] = useState<string | null>(null);
  const [gone, setGone] = useState<UninstallReport | null>(null);

  // Both reads go out once per page load, also when strict mode mounts the root twice.
  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    commands.view().then(setView, (error) => setStartError(errorText(error)));
    commands.about().then(setAbout, () => {});
  }, []);

  if (gone) {
    return (
      <main className="gate">
        <UninstallResult done={gone} />
      </main>
    );
  }

  const signedIn = view?.signed_in === true;
  return (
    <main className={signedIn ? 'shell' : 'gate'}>
      {startError !== null && (
        <p className="notice error" role="alert">
          {startError}
        </p>
      )}
      {view === null && startError === null && <p className="muted">Starting…</p>}
      {view !== null && signedIn && (
        <AppShell view={view} about={about} onView={setView} onAbout={setAbout} onGone={setGone} />
      )}
      {view !== null && !signedIn && <SignInGate onDone={setView} />}
      {!signedIn && (
        <footer className="muted small">
          {about ? `Corvella ${about.version} · ${about.system} ${about.processor}` : ''}
        </footer>
      )}
    </main>
  );
}
