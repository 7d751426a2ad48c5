// The section "This computer": pairing, the agent's state, pause and resume, unpairing, and below it
// the running-now, public drune and rules cards.
import { useEffect, useState } from 'react';
import { commands } from '../lib/commands';
import { errorText } from '../lib/errors';
import { useLively } from '../lib/motion';
import { websiteHost } from '../lib/site';
import type { AboutSummary, ComputerSummary, Drune } from '../lib/types';
import { PublicPanel } from './PublicPanel';
import { RulesCard, holdReasonText } from './RulesCard';

export const COMPUTER_PERIOD_MS = 5_000;

type Use = 'private' | 'public';

type Props = {
  about?: AboutSummary | null;
  onHardware: () => void;
};

export function ComputerView({ about, onHardware }: Props) {
  const [view, setView] = useState<ComputerSummary | null>(null);
  const [name, setName] = useState('');
  const [choose, setChoose] = useState<Drune[]>([]);
  const [use, setUse] = useState<Use>('private');
  const [pairedUse, setPairedUse] = useState<Use | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  // The computer view is read every 5 s for as long as the screen exists, shown or hidden; a failed
  // read changes nothing.
  useEffect(() => {
    let live = true;
    const read = () =>
      commands.computer().then(
        (answer) => {
          if (live) setView(answer);
        },
        () => {},
      );
    read();
    const timer = setInterval(read, COMPUTER_PERIOD_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);

  // The name field offers the computer's own name whenever it is empty.
  useEffect(() => {
    if (about && name === '') setName(about.computer_name);
  }, [about, name]);

  async function run(label: string, steps: () => Promise<void>) {
    setBusy(label);
    setError(null);
    try {
      await steps();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(null);
    }
  }

  const pair = () =>
    run('Pairing…', async () => {
      const answer = await commands.pair(name);
      setChoose(answer.choose ?? []);
      setPairedUse(use);
      setView(await commands.computer());
    });
  const join = (drune: Drune) =>
    run('Joining…', async () => {
      await commands.joinDrune({ id: drune.id, name: drune.name });
      setChoose([]);
      setView(await commands.computer());
    });
  const setPaused = (paused: boolean) =>
    run(paused ? 'Pausing…' : 'Resuming…', async () => setView(await commands.setPaused(paused)));
  const unpair = () => run('Removing…', async () => setView(await commands.unpair()));

  if (view === null) {
    return (
      <section className="card">
        <h2>This computer</h2>
        <p className="muted">Looking…</p>
      </section>
    );
  }

  const agent = view.agent;
  const status = agent.status;
  const waiting = status !== null && status.paused && view.held !== null && view.held !== 'by_hand';
  const pulseOn = status !== null && status.connected && !status.paused;
  const running = busy !== null;

  let pill = <span className="pill warn">Connecting…</span>;
  if (status === null) pill = <span className="pill">Starting…</span>;
  else if (waiting) pill = <span className="pill warn">Waiting</span>;
  else if (status.paused) pill = <span className="pill warn">Paused</span>;
  else if (status.connected) pill = <span className="pill ok">Connected</span>;

  const enrolledBody = (
    <>
      <PulseGrid on={pulseOn} />
      <p>{pill}</p>
      {waiting && <p className="small">{holdReasonText(view.held, view.rules)}</p>}
      {pairedUse !== null && (
        <p className="notice">
          {'Paired. '}
          {pairedUse === 'public'
            ? 'Now pick the public drune, under Public drune below. '
            : 'This computer is private to your own drune. '}
          {"Corvella reviews new hardware before it is given other members' work: "}
          <button type="button" className="link" onClick={onHardware}>
            see what this computer reported
          </button>
          .
        </p>
      )}
      {status !== null && (
        <dl>
          <dt>Name</dt>
          <dd>{status.name}</dd>
          <dt>Drune</dt>
          <dd>{view.drune ? view.drune.name : 'Not chosen yet'}</dd>
          <dt>Agent</dt>
          <dd>{status.version}</dd>
        </dl>
      )}
      {choose.length > 0 ? (
        <div className="stack">
          <p>You have several drunes. Which one is this computer for?</p>
          {choose.map((drune) => (
            <button type="button" key={drune.id} title={drune.name} disabled={running} onClick={() => join(drune)}>
              <span className="cut">{drune.name}</span>
            </button>
          ))}
        </div>
      ) : (
        view.drune === null &&
        status !== null && (
          <button type="button" disabled={running} onClick={pair}>
            {busy ?? 'Put this computer in my drune'}
          </button>
        )
      )}
      {status !== null && (
        <p className="muted small">
          {status.can_run_jobs
            ? "This computer can run other members' jobs."
            : "This computer serves models to your own drune only. It does not run other members' jobs and earns nothing."}
        </p>
      )}
      <div className="row">
        {status !== null && (
          <>
            <button type="button" disabled={running} onClick={onHardware}>
              Hardware and tests
            </button>
            <button type="button" disabled={running} onClick={() => setPaused(!view.rules.paused_by_hand)}>
              {busy ?? (view.rules.paused_by_hand ? 'Resume' : 'Pause')}
            </button>
          </>
        )}
        <button type="button" disabled={running} onClick={unpair}>
          Unpair this computer
        </button>
      </div>
      <p className="muted small">
        Unpairing stops the agent here and removes this computer's identity. The computer stays listed on your
        account until you remove it on {websiteHost}.
      </p>
    </>
  );

  const pairingBody = (
    <>
      <p>
        <span className="pill warn">Not in a drune yet</span>
      </p>
      <p className="muted">Pairing adds this computer to your account and puts it in your own drune.</p>
      <label>
        Name for this computer
        <input type="text" maxLength={40} value={name} onChange={(event) => setName(event.target.value)} />
      </label>
      <fieldset className="stack">
        <legend>How will this computer be used?</legend>
        <label className="row">
          <input type="radio" name="use" checked={use === 'private'} onChange={() => setUse('private')} />
          Private: only my own drune
        </label>
        <p className="muted small indent">
          It serves open models to you only. If you have several drunes, you pick one after pairing.
        </p>
        <label className="row">
          <input type="radio" name="use" checked={use === 'public'} onChange={() => setUse('public')} />
          Public: lend it to a public drune as well
        </label>
        <p className="muted small indent">
          After pairing you search for the drune and attach this computer. Its time is given free, and you can take it
          out at any time.
        </p>
      </fieldset>
      <button type="button" className="primary" disabled={running || !agent.found} onClick={pair}>
        {busy ?? 'Pair this computer'}
      </button>
    </>
  );

  return (
    <>
      <section className="card">
        <h2>This computer</h2>
        {error !== null && (
          <p className="notice error" role="alert">
            {error}
          </p>
        )}
        {agent.trouble && (
          <p className="notice error" role="alert">
            {agent.trouble}
          </p>
        )}
        {agent.enrolled ? enrolledBody : pairingBody}
      </section>
      {agent.enrolled && status !== null && (
        <PublicPanel key={status.device_id} canRunJobs={status.can_run_jobs} invite={pairedUse === 'public'} />
      )}
      <RulesCard rules={view.rules} held={view.held} onComputer={setView} />
    </>
  );
}

const CELLS = 48;
export const PULSE_PERIOD_MS = 280;
const CHANGES_PER_TICK = 6;

type Cell = '' | 'a' | 'b';

/** The still pattern a connected agent starts from: 19 lit, 11 half-lit and 18 dark cells. */
function startPattern(): Cell[] {
  return Array.from({ length: CELLS }, (_, i) => {
    const v = (i * 37 + 11) % 100;
    return v < 40 ? 'a' : v < 62 ? 'b' : '';
  });
}

function reducedMotion(): boolean {
  return typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
}

/** A grid of 48 cells that flickers while the agent is connected and working. */
export function PulseGrid({ on }: { on: boolean }) {
  const [cells, setCells] = useState<Cell[]>(() => (on ? startPattern() : Array(CELLS).fill('')));
  const lively = useLively();

  useEffect(() => {
    if (!on) {
      setCells(Array(CELLS).fill(''));
      return;
    }
    setCells(startPattern());
    // Still while the window is hidden, minimised or left unused, and when the system asks for reduced motion.
    if (reducedMotion() || !lively) return;
    const timer = setInterval(() => {
      const changes: Array<[number, Cell]> = [];
      for (let k = 0; k < CHANGES_PER_TICK; k++) {
        const r = Math.random();
        const cell = Math.floor(Math.random() * CELLS);
        changes.push([cell, r < 0.45 ? 'a' : r < 0.7 ? 'b' : '']);
      }
      setCells((old) => {
        const next = old.slice();
        for (const [cell, look] of changes) next[cell] = look;
        return next;
      });
    }, PULSE_PERIOD_MS);
    return () => clearInterval(timer);
  }, [on, lively]);

  return (
    <div className="pulse" aria-hidden="true">
      {cells.map((look, i) => (
        <i key={i} className={look || undefined} />
      ))}
    </div>
  );
}
