import { commands } from '../lib/commands';
import type { UninstallReport } from '../lib/types';

function Items({ items }: { items: string[] }) {
  return (
    <ul className="plain small">
      {items.map((item, i) => (
        <li key={i}>{item}</li>
      ))}
    </ul>
  );
}

// What an uninstall did. It replaces everything else and stays until the user quits.
export function UninstallResult({ done }: { done: UninstallReport }) {
  const failed = done.failed ?? [];
  const removed = done.removed ?? [];
  const kept = done.kept ?? [];
  return (
    <section className="card">
      <h1>{failed.length > 0 ? 'Corvella was partly uninstalled' : 'Corvella was uninstalled'}</h1>
      {failed.length > 0 && (
        <div className="notice error" role="alert">
          <strong>Could not be removed</strong>
          <Items items={failed} />
        </div>
      )}
      {removed.length > 0 && (
        <>
          <h2>Removed</h2>
          <Items items={removed} />
        </>
      )}
      {kept.length > 0 && (
        <>
          <h2>Kept</h2>
          <Items items={kept} />
        </>
      )}
      {done.app_note ? <p className="notice">{done.app_note}</p> : null}
      <button type="button" className="primary" onClick={() => void commands.quit().catch(() => {})}>
        Quit Corvella
      </button>
    </section>
  );
}
