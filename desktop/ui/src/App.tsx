import { useEffect, useState } from 'react';
import { commands } from './lib/commands';

type About = { version?: string; system?: string; processor?: string };

function describe(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error && typeof error === 'object' && 'code' in error) return String((error as { code: unknown }).code);
  return 'Something went wrong.';
}

// A small first page: it asks the desktop program who it is through the bridge and shows the answer
// (or the bridge's refusal). The real screens replace it.
export function App() {
  const [about, setAbout] = useState<About | null>(null);
  const [trouble, setTrouble] = useState<string | null>(null);

  useEffect(() => {
    commands.about().then(
      (answer) => setAbout(answer as About),
      (error) => setTrouble(describe(error)),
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
      {about === null && trouble === null && <p className="muted">Starting…</p>}
      <footer className="muted small">
        {about ? `Corvella ${about.version} · ${about.system} ${about.processor}` : ''}
      </footer>
    </main>
  );
}
