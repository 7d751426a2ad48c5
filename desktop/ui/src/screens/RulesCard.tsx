// The card "When this computer may work": the owner's rules, each field saved on its own.
import { useEffect, useState, type KeyboardEvent } from 'react';
import { commands } from '../lib/commands';
import { errorText } from '../lib/errors';
import { formatClock } from '../lib/format';
import type { ComputerSummary, Held, Rules } from '../lib/types';

const MIN_IDLE_MINUTES = 1;
const MAX_IDLE_MINUTES = 240;

/** The sentence for a hold reason; empty for no hold and for a pause by hand. */
export function holdReasonText(held: Held | string | null, rules: Rules): string {
  switch (held) {
    case 'in_use': {
      const n = rules.idle_minutes;
      return `This computer is in use. It starts again when it has not been touched for ${n} minute${n === 1 ? '' : 's'}.`;
    }
    case 'on_battery':
      return 'This computer is on battery. It starts again on mains power.';
    case 'outside_hours':
      return `It is outside the hours you set. It starts again at ${formatClock(rules.from_minute)}.`;
    case 'idle_unknown':
      return 'This system does not say whether the computer is in use, so "only when I am not using it" cannot be checked. It stays stopped until you turn that rule off.';
    case 'power_unknown':
      return 'This system does not say what powers the computer, so "only on mains power" cannot be checked. It stays stopped until you turn that rule off.';
    default:
      return '';
  }
}

/** A typed time of day ("7:30", "07:30:00") as minutes after midnight, or null. */
export function parseTime(text: string): number | null {
  const match = /^(\d{1,2}):(\d{2})/.exec(text);
  if (!match) return null;
  const hour = Number(match[1]);
  const minute = Number(match[2]);
  if (hour >= 24 || minute >= 60) return null;
  return hour * 60 + minute;
}

type Props = {
  rules: Rules;
  held: Held | null;
  onComputer: (view: ComputerSummary) => void;
};

export function RulesCard({ rules, held, onComputer }: Props) {
  const [error, setError] = useState<string | null>(null);
  const [minutesText, setMinutesText] = useState(String(rules.idle_minutes));

  // A new saved value replaces whatever is being typed.
  useEffect(() => setMinutesText(String(rules.idle_minutes)), [rules.idle_minutes]);

  function save<K extends keyof Rules>(field: K, value: Rules[K]) {
    setError(null);
    commands.setRules({ ...rules, [field]: value }).then(onComputer, (failure) => setError(errorText(failure)));
  }

  function commitMinutes() {
    const n = Math.round(Number(minutesText));
    const usable = minutesText.trim() !== '' && Number.isFinite(n) && n >= MIN_IDLE_MINUTES && n <= MAX_IDLE_MINUTES;
    if (usable && n !== rules.idle_minutes) {
      save('idle_minutes', n);
      return;
    }
    setMinutesText(String(rules.idle_minutes));
  }

  function onMinutesKey(event: KeyboardEvent<HTMLInputElement>) {
    if (event.key === 'Enter') {
      event.preventDefault();
      commitMinutes();
    }
  }

  function changeTime(field: 'from_minute' | 'to_minute', text: string) {
    const minutes = parseTime(text);
    if (minutes !== null && minutes !== rules[field]) save(field, minutes);
  }

  const unchecked = held === 'idle_unknown' || held === 'power_unknown';
  let hoursNote: string | null = null;
  if (rules.only_hours && rules.from_minute === rules.to_minute) hoursNote = 'the same time twice: the whole day';
  else if (rules.from_minute > rules.to_minute) hoursNote = 'through the night';

  return (
    <section className="card">
      <h2>When this computer may work</h2>
      <p className="muted small">
        With none ticked it works whenever the app runs. With several, all must hold. Pause stops it whatever the
        rules say.
      </p>
      {error !== null && (
        <p className="notice error" role="alert">
          {error}
        </p>
      )}
      {unchecked && (
        <p className="notice error" role="alert">
          {holdReasonText(held, rules)}
        </p>
      )}
      <div className="rule">
        <label className="row">
          <input type="checkbox" checked={rules.only_idle} onChange={() => save('only_idle', !rules.only_idle)} />
          Only when I am not using it
        </label>
        <div className="row small">
          after
          <input
            type="number"
            min={MIN_IDLE_MINUTES}
            max={MAX_IDLE_MINUTES}
            aria-label="Minutes without keyboard or mouse"
            value={minutesText}
            disabled={!rules.only_idle}
            onChange={(event) => setMinutesText(event.target.value)}
            onBlur={commitMinutes}
            onKeyDown={onMinutesKey}
          />
          minutes without keyboard or mouse
        </div>
        {rules.only_idle && (
          <p className="muted small indent">
            While you use this computer its models are stopped, so "Ask a model" here will not reach them.
          </p>
        )}
      </div>
      <div className="rule">
        <label className="row">
          <input type="checkbox" checked={rules.only_mains} onChange={() => save('only_mains', !rules.only_mains)} />
          Only on mains power
        </label>
        <p className="muted small indent">A computer with no battery is always on mains.</p>
      </div>
      <div className="rule">
        <label className="row">
          <input type="checkbox" checked={rules.only_hours} onChange={() => save('only_hours', !rules.only_hours)} />
          Only between these times
        </label>
        <div className="row small">
          <input
            type="time"
            aria-label="From"
            value={formatClock(rules.from_minute)}
            disabled={!rules.only_hours}
            onChange={(event) => changeTime('from_minute', event.target.value)}
          />
          and
          <input
            type="time"
            aria-label="Until"
            value={formatClock(rules.to_minute)}
            disabled={!rules.only_hours}
            onChange={(event) => changeTime('to_minute', event.target.value)}
          />
          {hoursNote !== null && <span className="muted">{hoursNote}</span>}
        </div>
      </div>
    </section>
  );
}
