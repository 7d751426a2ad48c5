// The section "Hardware": what this computer reported, where its review stands, and the graphics-card
// test run here.
import { useEffect, useState, type ReactNode } from 'react';
import { commands } from '../lib/commands';
import { errorCode, errorText } from '../lib/errors';
import { NotReported, formatDateTime, formatGigabytes, osName } from '../lib/format';
import { websiteHost } from '../lib/site';
import type { Specs, TestSummary } from './records';

const computeClasses: Record<string, string> = {
  cpu: 'Processor only: no graphics card Corvella can use',
  'gpu-small': 'Small graphics card (under 11.5 GB)',
  'gpu-mid': 'Mid graphics card (under 23 GB)',
  'gpu-large': 'Large graphics card (under 46 GB)',
  'gpu-xl': 'Very large graphics card',
  'gpu-unknown': 'A graphics card of unknown size',
};

/** The label of a compute class; other words unchanged. */
export function computeClassText(word: string): string {
  return Object.hasOwn(computeClasses, word) ? computeClasses[word] : word;
}

type ReviewState = { pill: string; className: string; sentence: string };

const reviewStates: Record<string, ReviewState> = {
  approved: {
    pill: 'Approved',
    className: 'pill ok',
    sentence: "Corvella's reviewers approved this computer. It can be given other members' work.",
  },
  restricted: {
    pill: 'Approved with limits',
    className: 'pill warn',
    sentence: "Corvella's reviewers approved this computer for some work only.",
  },
  pending: {
    pill: 'Waiting for review',
    className: 'pill warn',
    sentence:
      "A Corvella reviewer has not looked at this computer yet. Until they approve it, it is given no work from other members. It can still serve models to your own drune.",
  },
  rejected: {
    pill: 'Turned down',
    className: 'pill warn',
    sentence: "Corvella's reviewers turned this computer down. You can ask for it to be tested again.",
  },
  suspended: {
    pill: 'Suspended',
    className: 'pill warn',
    sentence: "Corvella's reviewers suspended this computer. It is given no work.",
  },
  quarantined: {
    pill: 'Held: hardware changed',
    className: 'pill warn',
    sentence: 'This computer was approved and then reported different hardware. It is given no work until it is tested again.',
  },
};

/** The pill and sentence of a review state word. */
export function reviewState(word: string | null | undefined): ReviewState {
  if (word && Object.hasOwn(reviewStates, word)) return reviewStates[word];
  return { pill: 'Unknown', className: 'pill', sentence: `${websiteHost} did not say where this computer's review stands.` };
}

const flags: Record<string, string> = {
  gpu_count: 'The number of graphics cards is not what was said about this computer.',
  gpu_model: "The graphics card's name is not what was said about this computer.",
  gpu_memory: 'The graphics card has less memory than was said.',
  benchmark_memory: 'The test counted less graphics memory than was said.',
  serial: 'No serial number reported matches the one on the label.',
  serial_unreadable: 'A label serial is on file and this computer reported none.',
  memory: 'Less memory than was said.',
  cpu_cores: 'Fewer processor cores than was said.',
  duplicate_hardware_id: 'Another of your computers reports the same hardware id.',
  known_to_another_account: 'Another member has a computer with the same hardware id.',
  hardware_id_changed: 'This computer now reports a different machine id.',
};

/** The sentence of a verification flag; other codes unchanged. */
export function flagText(code: string): string {
  return Object.hasOwn(flags, code) ? flags[code] : code;
}

const retestSentences: Record<string, string> = {
  no_change: 'This computer is already waiting for review.',
  no_retest: 'A new test can be asked for only when a computer was turned down, limited or held.',
  retest_limit: 'A new test can be asked for three times in seven days. Try again later.',
};

/** The sentence for a refused re-test request. */
export function retestErrorText(error: unknown): string {
  const code = errorCode(error);
  if (code !== undefined && Object.hasOwn(retestSentences, code)) return retestSentences[code];
  return errorText(error);
}

const testFailures: Record<string, string> = {
  no_python: 'The test could not run: it needs Python, and none was found on this computer.',
  no_torch: "The test could not run: it needs PyTorch, and this computer's Python does not have it.",
  no_card: 'The test could not run: it measures an NVIDIA graphics card, and PyTorch found none on this computer.',
  no_agent: 'The test could not run: the agent program could not be started.',
};

/** Why a local test gave no figures. */
export function testFailureText(test: TestSummary): string {
  if (test.why && Object.hasOwn(testFailures, test.why)) return testFailures[test.why];
  return test.detail ? `The test did not finish: ${test.detail}` : 'The test did not finish.';
}

/** The figures of a graphics-card test; a figure that is missing or of another type is left out. */
export function TestFigures({ figures }: { figures: unknown }) {
  const f = (typeof figures === 'object' && figures !== null ? figures : {}) as Record<string, unknown>;
  const num = (key: string) => (typeof f[key] === 'number' ? (f[key] as number) : null);
  const rows: Array<[string, string | null]> = [
    ['Card', typeof f.gpu === 'string' ? f.gpu : null],
    ['Single precision', num('fp32_tflops') === null ? null : `${num('fp32_tflops')} TFLOPS`],
    ['Half precision', num('fp16_tflops') === null ? null : `${num('fp16_tflops')} TFLOPS`],
    ['Card memory', formatGigabytes(num('memory_total_mb'))],
    ['Memory it filled', formatGigabytes(num('filled_mb'))],
    ['Took', num('seconds') === null ? null : `${num('seconds')} seconds`],
  ];
  return (
    <dl>
      {rows
        .filter(([, value]) => value !== null)
        .map(([label, value]) => (
          <Row key={label} label={label}>
            {value}
          </Row>
        ))}
    </dl>
  );
}

function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <>
      <dt>{label}</dt>
      <dd>{children}</dd>
    </>
  );
}

type Busy = 'Reading…' | 'Testing…' | 'Asking…' | null;
const NOT_READ = Symbol('not read');

export function HardwareView({ active }: { active: boolean }) {
  const [specs, setSpecs] = useState<Specs | null | typeof NOT_READ>(NOT_READ);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<Busy>(null);
  const [test, setTest] = useState<TestSummary | null>(null);
  const [notice, setNotice] = useState<string | null>(null);

  const read = () =>
    commands.specs().then(
      (answer) => {
        setSpecs(answer as Specs | null);
        setError(null);
      },
      (failure) => setError(errorText(failure)),
    );

  useEffect(() => {
    if (active) read();
  }, [active]);

  async function readAgain() {
    setBusy('Reading…');
    await read();
    setBusy(null);
  }

  async function testHere() {
    setBusy('Testing…');
    setTest(null);
    try {
      setTest((await commands.testComputer()) as TestSummary);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(null);
    }
  }

  async function askForRetest() {
    setBusy('Asking…');
    setNotice(null);
    try {
      setSpecs((await commands.retest()) as Specs | null);
      setNotice('Asked. This computer is waiting for review again, and is sent the test when it is connected.');
    } catch (failure) {
      setNotice(retestErrorText(failure));
    } finally {
      setBusy(null);
    }
  }

  if (specs === NOT_READ) {
    return (
      <section className="card">
        <h2>Hardware</h2>
        {error !== null ? <p className="notice error">{error}</p> : <p className="muted">Reading…</p>}
      </section>
    );
  }
  if (specs === null) {
    return (
      <section className="card">
        <h2>Hardware</h2>
        <p className="muted">{websiteHost} does not list this computer. Pair it first, on This computer.</p>
      </section>
    );
  }

  const hw = specs.hardware;
  const running = busy !== null;
  const orMark = (value: string | null | undefined) => (value ? value : <NotReported />);

  let system: ReactNode = <NotReported />;
  if (hw.os) system = hw.os_version ? `${osName(hw.os)} ${hw.os_version}` : osName(hw.os);
  let processor: ReactNode = <NotReported />;
  if (hw.cpu?.model) processor = hw.cpu.cores && hw.cpu.cores > 0 ? `${hw.cpu.model} × ${hw.cpu.cores}` : hw.cpu.model;
  let disk: ReactNode = <NotReported />;
  const free = formatGigabytes(hw.disk_free_mb);
  if (free !== null) {
    const total = formatGigabytes(hw.disk_total_mb);
    disk = total !== null ? `${free} free of ${total}` : `${free} free`;
  }
  const gpus = hw.gpus ?? [];
  const graphics =
    gpus.length === 0 ? (
      <span className="muted">None reported</span>
    ) : (
      gpus.map((gpu, i) => {
        let line = gpu.name || 'Unnamed card';
        const memory = formatGigabytes(gpu.memory_mb);
        if (memory !== null) line += `, ${memory}`;
        if (gpu.driver) line += `, driver ${gpu.driver}`;
        return <div key={i}>{line}</div>;
      })
    );
  const reported = formatDateTime(hw.reported_at);
  const review = reviewState(specs.approval);
  const flagList = specs.verification?.flags ?? [];
  const canRetest = specs.approval === 'rejected' || specs.approval === 'restricted' || specs.approval === 'quarantined';
  const benchmark = hw.benchmark;
  const measured = formatDateTime(hw.benchmarked_at);

  return (
    <div className="stack-lg">
      <section className="card">
        <h2>Hardware</h2>
        {error !== null && (
          <p className="notice error" role="alert">
            Could not be read again: {error}
          </p>
        )}
        <p className="muted">What this computer told {websiteHost} about itself. A reviewer sees the same.</p>
        <dl>
          <Row label="Name">{orMark(specs.name)}</Row>
          <Row label="System">{system}</Row>
          <Row label="Processor">{processor}</Row>
          <Row label="Memory">{orMark(formatGigabytes(hw.memory_mb))}</Row>
          <Row label="Disk">{disk}</Row>
          <Row label="Graphics">{graphics}</Row>
          <Row label="Network link">
            {hw.network_mbps === null || hw.network_mbps === undefined ? <NotReported /> : `${hw.network_mbps} Mbit/s`}
          </Row>
          <Row label="Class">{specs.compute_class ? computeClassText(specs.compute_class) : <NotReported />}</Row>
          <Row label="Reported">{reported ?? <span className="muted">No report yet</span>}</Row>
        </dl>
        <div className="row">
          <button type="button" disabled={running} onClick={readAgain}>
            {busy === 'Reading…' ? 'Reading…' : 'Read again'}
          </button>
        </div>
        <p className="muted small">
          The agent sends a report each time it connects. A reading it cannot take on this system is left out, never
          guessed.
        </p>
      </section>
      <section className="card">
        <h2>Review</h2>
        <p>
          <span className={review.className}>{review.pill}</span>
        </p>
        <p>{review.sentence}</p>
        {flagList.length > 0 && (
          <ul className="plain">
            {flagList.map((flag, i) => (
              <li key={i}>{flagText(flag.code)}</li>
            ))}
          </ul>
        )}
        {notice !== null && <p className="notice">{notice}</p>}
        {canRetest && (
          <div className="row">
            <button type="button" disabled={running} onClick={askForRetest}>
              {busy === 'Asking…' ? 'Asking…' : 'Ask for a new test'}
            </button>
          </div>
        )}
      </section>
      <section className="card">
        <h2>Graphics card test</h2>
        <p className="muted">
          A few seconds of matrix work on the first graphics card, the same test a reviewer's decision leans on. It
          needs an NVIDIA card and a Python with PyTorch.
        </p>
        <h3>On file at {websiteHost}</h3>
        {typeof benchmark === 'object' && benchmark !== null ? (
          <>
            <TestFigures figures={benchmark} />
            {measured !== null && <p className="muted small">Measured {measured}.</p>}
          </>
        ) : (
          <p className="muted">No test on file yet.</p>
        )}
        <h3>Test here now</h3>
        {test !== null &&
          (test.result !== null && test.result !== undefined ? (
            <TestFigures figures={test.result} />
          ) : (
            <p className="notice">{testFailureText(test)}</p>
          ))}
        <div className="row">
          <button type="button" disabled={running} onClick={testHere}>
            {busy === 'Testing…' ? 'Testing… up to a minute' : 'Test this computer now'}
          </button>
        </div>
        <p className="muted small">
          The numbers are shown here only. Nothing is sent to {websiteHost}, and the review does not change. The test
          uses the card while it runs.
        </p>
      </section>
    </div>
  );
}
