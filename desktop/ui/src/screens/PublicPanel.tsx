// The cards "Running now" and "Public drune" of the computer screen, both fed by one 10-second read
// of what this computer runs and which public drune it is lent to.
import { useEffect, useState, type FormEvent } from 'react';
import { commands } from '../lib/commands';
import { errorText, errorTextWith } from '../lib/errors';
import { countOf, formatTime } from '../lib/format';
import { websiteHost } from '../lib/site';
import type { Membership, PublicDrune } from '../lib/types';
import type { Activity, PublicSummary, RunningJob } from './records';

export const PUBLIC_VIEW_PERIOD_MS = 10_000;

const membershipSentences: Record<string, string> = {
  not_approved:
    "This computer was turned down or suspended in Corvella's hardware review, so it cannot be attached to a public drune.",
  too_many: 'That drune cannot take another computer right now.',
  not_found: 'That drune is not public any more, or the server does not know this computer.',
  bad_answer: 'That drune could not be read. Search again.',
};

/** The sentence for a failed search, attach or take-out. */
export function membershipErrorText(error: unknown): string {
  return errorTextWith(membershipSentences, error);
}

type PanelProps = { canRunJobs: boolean; invite?: boolean };

export function PublicPanel({ canRunJobs, invite = false }: PanelProps) {
  const [view, setView] = useState<PublicSummary | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    const read = () =>
      commands.publicView().then(
        (answer) => {
          if (!live) return;
          setView(answer as PublicSummary);
          setError(null);
        },
        (failure) => {
          if (live) setError(errorText(failure));
        },
      );
    read();
    const timer = setInterval(read, PUBLIC_VIEW_PERIOD_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);

  const placeholder = <p className="muted">{error ?? 'Looking…'}</p>;
  return (
    <>
      <section className="card">
        <h2>Running now</h2>
        {view !== null ? (
          <>
            <RunningNowCard activity={view.activity} />
            {error !== null && <p className="muted small">Could not be refreshed: {error}</p>}
          </>
        ) : (
          placeholder
        )}
      </section>
      <section className="card">
        <h2>Public drune</h2>
        {view !== null ? (
          <PublicDruneCard
            member={view.member_of}
            canRunJobs={canRunJobs}
            invite={invite}
            onMember={(member) => setView((old) => (old === null ? old : { ...old, member_of: member }))}
          />
        ) : (
          placeholder
        )}
      </section>
    </>
  );
}

function inUseSentence(activity: Activity): string | null {
  const use = activity.use;
  if (!use) return null;
  let sentence: string;
  if (use.for === 'you') sentence = 'In use by you.';
  else if (use.for === 'drune') sentence = `In use by the public drune ${use.drune ?? 'it is attached to'}, free.`;
  else sentence = 'Rented by a customer.';
  const until = formatTime(use.until);
  return until === null ? sentence : `${sentence} Until ${until}.`;
}

function jobLine(job: RunningJob): string {
  let line = job.entry || (job.purpose === 'run' ? 'A run' : 'A job');
  if (job.state) line += `, ${job.state}`;
  const started = formatTime(job.started_at);
  if (started !== null) line += `, started ${started}`;
  return line;
}

export function RunningNowCard({ activity }: { activity: Activity | null }) {
  if (!activity) {
    return <p className="muted">{websiteHost} does not list this computer, so what it runs cannot be shown.</p>;
  }
  const jobs = activity.jobs ?? [];
  const sessions = activity.sessions ?? 0;
  const task = activity.task;
  const idle = !activity.use && jobs.length === 0 && sessions === 0 && !task;
  const use = inUseSentence(activity);

  let taskLine: string | null = null;
  if (task) {
    taskLine = 'A shared task';
    if (task.workload) taskLine += `: ${task.workload}`;
    const since = formatTime(task.since);
    if (since !== null) taskLine += `, since ${since}`;
    taskLine += '.';
  }

  return (
    <>
      <p>{idle ? <span className="pill">Nothing running</span> : <span className="pill ok">Working</span>}</p>
      {use !== null && <p>{use}</p>}
      {jobs.length > 0 && (
        <ul className="plain">
          {jobs.map((job, i) => (
            <li key={i}>{jobLine(job)}</li>
          ))}
        </ul>
      )}
      {sessions > 0 && <p>{countOf(sessions, 'open session')} (a notebook or a shell).</p>}
      {taskLine !== null && <p>{taskLine}</p>}
      {idle && <p className="muted small">No job, session or shared task is on this computer now.</p>}
    </>
  );
}

type CardProps = {
  member: Membership | null;
  canRunJobs: boolean;
  invite: boolean;
  onMember: (member: Membership | null) => void;
};

function memberCounts(drune: PublicDrune): string {
  const parts: string[] = [];
  if (drune.computers !== null && drune.computers !== undefined) parts.push(countOf(drune.computers, 'computer'));
  if (drune.phones) parts.push(countOf(drune.phones, 'phone'));
  return parts.length > 0 ? parts.join(' · ') : 'No members yet';
}

export function PublicDruneCard({ member, canRunJobs, invite, onMember }: CardProps) {
  const [searchText, setSearchText] = useState('');
  const [results, setResults] = useState<PublicDrune[] | null>(null);
  const [confirming, setConfirming] = useState<PublicDrune | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  async function run(steps: () => Promise<void>) {
    setBusy(true);
    setError(null);
    try {
      await steps();
    } catch (failure) {
      setError(membershipErrorText(failure));
    } finally {
      setBusy(false);
    }
  }

  function search(event: FormEvent) {
    event.preventDefault();
    setConfirming(null);
    run(async () => setResults(await commands.publicDrunes(searchText)));
  }

  function attach(drune: PublicDrune) {
    run(async () => {
      onMember(await commands.publicMember(drune.id, true));
      setConfirming(null);
      setResults(null);
      setSearchText('');
    });
  }

  // Opens (or closes) the question before attaching; an error of an earlier one goes with it.
  function ask(drune: PublicDrune | null) {
    setConfirming(drune);
    setError(null);
  }

  function takeOut(drune: PublicDrune) {
    run(async () => onMember(await commands.publicMember(drune.id, false)));
  }

  const alert = error !== null && (
    <p className="notice error" role="alert">
      {error}
    </p>
  );
  const notSetUp = !canRunJobs && (
    <p className="notice">
      This computer is not set up to run other people's jobs, so a public drune will get no work from it as it is.
    </p>
  );

  if (member) {
    const since = formatTime(member.joined_at);
    let pill = (
      <span className="pill ok">Attached</span>
    );
    let note =
      "The drune's creator can send this computer work. Your time is given free: nothing is charged or earned. It stays in your own drune too, and your pause and rules still hold.";
    if (member.state === 'pending') {
      pill = <span className="pill warn">Waiting for the owner's approval</span>;
      note = "The drune's owner has not let this computer in yet. It does no work for the drune until they do.";
    } else if (member.state === 'refused') {
      pill = <span className="pill warn">Turned down by the owner</span>;
      note = "The drune's owner did not let this computer in. Take it out to attach it somewhere else.";
    }
    return (
      <>
        {alert}
        <p>{pill}</p>
        <dl>
          <dt>Drune</dt>
          <dd>{member.drune.name}</dd>
          {member.drune.description && (
            <>
              <dt>About</dt>
              <dd>{member.drune.description}</dd>
            </>
          )}
          {since !== null && (
            <>
              <dt>Since</dt>
              <dd>{`${new Date(member.joined_at as string).toLocaleDateString()} ${since}`}</dd>
            </>
          )}
        </dl>
        <p className="muted small">{note}</p>
        {notSetUp}
        <div className="row">
          <button type="button" disabled={busy} onClick={() => takeOut(member.drune)}>
            {busy ? 'Taking out…' : 'Take this computer out'}
          </button>
        </div>
      </>
    );
  }

  // While an attach is being confirmed, its error shows beside the question it answers.
  return (
    <>
      {confirming === null && alert}
      {invite && (
        <p className="notice">You chose to lend this computer to a public drune. Search for it by name and attach.</p>
      )}
      <p className="muted">
        Lend this computer to a public drune. Its creator can then send it work, free, until you take it out.
      </p>
      {notSetUp}
      <form className="row" noValidate onSubmit={search}>
        <input
          type="text"
          aria-label="Public drune name"
          placeholder="Drune name"
          maxLength={80}
          autoFocus={invite}
          value={searchText}
          onChange={(event) => setSearchText(event.target.value)}
        />
        <button type="submit" disabled={busy}>
          {busy && confirming === null ? 'Searching…' : 'Search'}
        </button>
      </form>
      {results !== null && results.length === 0 && <p className="muted">No public drune has that in its name.</p>}
      {(results ?? []).map((drune) => (
        <div className="model" key={drune.id}>
          <h3>{drune.name}</h3>
          {drune.description && <p className="small">{drune.description}</p>}
          <p className="muted small">{memberCounts(drune)}</p>
          {confirming?.id === drune.id ? (
            <div className="stack">
              <p className="notice">
                Attach this computer to <strong>{drune.name}</strong>? Its creator will be able to run work on this
                computer, free. You can take it out at any time.
              </p>
              {alert}
              <div className="row">
                <button type="button" className="primary" disabled={busy} onClick={() => attach(drune)}>
                  {busy ? 'Attaching…' : 'Yes, attach'}
                </button>
                <button type="button" disabled={busy} onClick={() => ask(null)}>
                  Cancel
                </button>
              </div>
            </div>
          ) : (
            <div className="row">
              <button type="button" disabled={busy} onClick={() => ask(drune)}>
                Attach this computer
              </button>
            </div>
          )}
        </div>
      ))}
    </>
  );
}
