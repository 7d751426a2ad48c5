import { useEffect, useState } from 'react';
import { commands } from './lib/commands';

type About = { version?: string; system?: string; processor?: string };
type SessionView = { signed_in?: boolean; account?: { display_name?: string; email?: string } | null };

function describe(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error && typeof error === 'object' && 'code' in error) return String((error as { code: unknown }).code);
  return 'Something went wrong.';
}

function accountName(view: SessionView): string {
  return view.account?.display_name || view.account?.email || 'your account';
}

// A small first page that proves the bridge: it asks the desktop program for the session view and
// the about record at once and shows what came back. The real screens replace it.
export function App() {
  const [view, setView] = useState<SessionView | null>(null);
  const [about, setAbout] = useState<About | null>(null);
  const [trouble, setTrouble] = useState<string | null>(null);

  useEffect(() => {
    commands.view().then(
      (answer) => setView(answer as SessionView),
      (error) => setTrouble(describe(error)),
    );
    commands.about().then(
      (answer) => setAbout(answer as About),
      () => {},
    );
  }, []);

  return (
    <main className="gate">
      <h1>Corvella</h1>
      {trouble !== null && (
        <p className="notice error" role="alert">
          {trouble}
        </p>
      )}
      {view === null && trouble === null && <p className="muted">Starting…</p>}
      {view !== null && (
        <p className="status">{view.signed_in ? `Signed in as ${accountName(view)}` : 'Not signed in'}</p>
      )}
      <footer className="muted small">
        {about ? `Corvella ${about.version} · ${about.system} ${about.processor}` : ''}
      </footer>
    </main>
  );
}
