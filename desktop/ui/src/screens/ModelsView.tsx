// The section "Models": the remembered drune's catalogue, this computer's installs and what the rest
// of the drune serves; install, try again, remove.
import { useEffect, useState } from 'react';
import { commands } from '../lib/commands';
import { errorText } from '../lib/errors';
import { formatBytesGB } from '../lib/format';
import { websiteHost } from '../lib/site';
import type { CatalogueModel, Hosted, HostingSummary, Machine } from '../lib/types';

/** Read this often while an install here is under way, and the slow period otherwise. */
export const BUSY_PERIOD_MS = 3_000;
export const QUIET_PERIOD_MS = 30_000;

export const busyHostingStates = ['downloading', 'verifying', 'starting'];

/** The words for one install's state. */
export function hostingStateText(entry: Hosted): string {
  switch (entry.state) {
    case 'downloading':
      // Multiplied before dividing, so that an exact whole percentage is not floored to the one below.
      if (entry.total_bytes) return `Downloading… ${Math.floor(((entry.done_bytes ?? 0) * 100) / entry.total_bytes)}%`;
      return 'Downloading…';
    case 'verifying':
      return 'Checking the file…';
    case 'starting':
      return 'Starting…';
    case 'ready':
      return 'Ready';
    case 'failed':
      return entry.detail ? `Failed: ${entry.detail}` : 'Failed';
    default:
      return entry.state;
  }
}

function pillClass(state: string): string {
  if (state === 'ready') return 'pill ok';
  if (state === 'failed') return 'pill warn';
  return 'pill';
}

export function ModelsView({ active }: { active: boolean }) {
  const [summary, setSummary] = useState<HostingSummary | null>(null);
  const [ordering, setOrdering] = useState<string | null>(null);
  const [orderError, setOrderError] = useState<string | null>(null);
  const [readError, setReadError] = useState<string | null>(null);

  const here: Machine | null = summary?.this ?? null;
  const busyHosting = here !== null && here.hosting.some((entry) => busyHostingStates.includes(entry.state));

  // Reads only while shown: at once, then at the period that the installs here call for. A change of
  // that period reads at once and sets the new one.
  useEffect(() => {
    if (!active) return;
    const read = () =>
      commands.models().then(
        (answer) => {
          setSummary(answer);
          setReadError(null);
        },
        (failure) => setReadError(errorText(failure)),
      );
    read();
    const timer = setInterval(read, busyHosting ? BUSY_PERIOD_MS : QUIET_PERIOD_MS);
    return () => clearInterval(timer);
  }, [active, busyHosting]);

  async function order(model: string, install: boolean) {
    setOrdering(model);
    setOrderError(null);
    try {
      setSummary(await commands.orderModel(model, install));
      setReadError(null);
    } catch (failure) {
      setOrderError(errorText(failure));
    } finally {
      setOrdering(null);
    }
  }

  if (summary === null) {
    return (
      <section className="card">
        <h2>Models</h2>
        {readError !== null ? (
          <p className="notice error" role="alert">
            {readError}
          </p>
        ) : (
          <p className="muted">Looking…</p>
        )}
      </section>
    );
  }

  let hereNotice: string | null = null;
  if (here === null) {
    hereNotice = 'This computer is not in your drune, or its agent is not answering. See "This computer".';
  } else if (!here.online) {
    hereNotice = `This computer is not connected to ${websiteHost} right now, so it cannot take an order.`;
  } else if (!here.can_host) {
    hereNotice =
      'This computer has no model runtime, so it cannot serve a model yet. The installer will bring one; this test build does not.';
  }

  const hostedHere = (name: string) => here?.hosting.find((entry) => entry.name === name) ?? null;
  const readyHere = (name: string) => hostedHere(name)?.state === 'ready';
  const alsoServed = summary.served.filter((entry) => !readyHere(entry.name));
  const canOrder = here !== null && here.online && here.can_host && ordering === null;

  let memoryLine: string | null = null;
  if (here?.vram_total_mb) {
    memoryLine = `Graphics memory here: ${(here.vram_total_mb / 1024).toFixed(1)} GB`;
    if (here.disk_free_mb) memoryLine += ` · free disk: ${(here.disk_free_mb / 1024).toFixed(0)} GB`;
  }

  function modelBlock(model: CatalogueModel) {
    const entry = hostedHere(model.name);
    const tooSmall = !!here?.vram_total_mb && here.vram_total_mb < model.min_vram_mb;
    const mine = ordering === model.name;
    const facts = [
      model.parameters ? `${model.parameters} parameters` : '',
      formatBytesGB(model.size_bytes),
      `needs ${(model.min_vram_mb / 1024).toFixed(1)} GB graphics memory`,
      model.licence,
    ].filter((part) => part !== '');
    const removeDisabled = here === null || !here.online || ordering !== null;
    return (
      <div className="model" key={model.name}>
        <h3>{model.title}</h3>
        <p className="small muted">{facts.join(' · ')}</p>
        {model.about && <p className="small">{model.about}</p>}
        {entry !== null && (
          <p>
            <span className={pillClass(entry.state)}>{hostingStateText(entry)}</span>
          </p>
        )}
        {entry !== null && entry.state === 'downloading' && !!entry.total_bytes && (
          <progress
            max={entry.total_bytes}
            value={entry.done_bytes ?? 0}
            aria-label={`Downloading ${model.title}`}
          />
        )}
        {entry === null && tooSmall && (
          <p className="small muted">This computer's graphics card is too small for it.</p>
        )}
        <div className="row">
          {entry === null && (
            <button type="button" disabled={!canOrder || tooSmall} onClick={() => order(model.name, true)}>
              {mine ? 'Ordering…' : 'Install'}
            </button>
          )}
          {entry !== null && entry.state === 'failed' && (
            <button type="button" disabled={!canOrder} onClick={() => order(model.name, true)}>
              {mine ? 'Ordering…' : 'Try again'}
            </button>
          )}
          {entry !== null && (
            <button type="button" disabled={removeDisabled} onClick={() => order(model.name, false)}>
              {mine ? 'Working…' : entry.state === 'ready' || entry.state === 'failed' ? 'Remove' : 'Cancel and remove'}
            </button>
          )}
        </div>
      </div>
    );
  }

  return (
    <section className="card">
      <h2>Models</h2>
      <p className="muted">Open models this computer can serve to your drune. Free: nothing is metered or charged.</p>
      {readError !== null && <p className="notice">{readError} What is shown may be out of date.</p>}
      {orderError !== null && (
        <p className="notice error" role="alert">
          {orderError}
        </p>
      )}
      {hereNotice !== null && <p className="notice">{hereNotice}</p>}
      {memoryLine !== null && <p className="small muted">{memoryLine}</p>}
      {summary.catalogue.map(modelBlock)}
      {summary.catalogue.length === 0 && <p className="muted">The server lists no models to pick from.</p>}
      {alsoServed.length > 0 && (
        <p className="small muted">
          Also served in your drune:{' '}
          {alsoServed.map((entry) => `${entry.name} (${entry.machines.join(', ')})`).join('; ')}.
        </p>
      )}
    </section>
  );
}
