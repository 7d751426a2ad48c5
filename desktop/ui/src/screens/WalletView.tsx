import { useState } from 'react';
import { commands } from '../lib/commands';
import { errorText } from '../lib/errors';
import { useReadWhenActive } from '../lib/useReadWhenActive';
import { AnimatedNumber, formatAmount } from '../lib/format';
import { websiteHost } from '../lib/site';
import type { Movement, WalletSummary } from '../lib/types';

const kinds: Record<string, string> = {
  earn: 'Earned',
  settle: 'Settled',
  convert: 'Converted',
  grant: 'Granted',
  hold: 'Held',
  release: 'Released',
  purchase: 'Bought',
  spend: 'Spent',
  charge: 'Charged',
  refund: 'Refunded',
  payout: 'Paid out',
};

function kindLabel(kind: string | null): string {
  if (!kind) return 'Movement';
  return Object.hasOwn(kinds, kind) ? kinds[kind] : kind;
}

const DECIMAL = /^([+-]?)(\d*)(?:\.(\d*))?$/;

/** The sub-credits asked for by the typed text: all settled earnings when it is blank. */
export function amountAsked(typed: string, settled: number, per: number): number {
  const text = typed.trim();
  if (text === '') return settled;
  const parts = DECIMAL.exec(text);
  if (!parts || (parts[2] + (parts[3] ?? '')).length === 0) return Number.NaN;
  if (!Number.isSafeInteger(per)) return Math.floor(Number(text) * per + 0.5);
  // Worked out in whole numbers: a typed decimal such as 0.5005 has no exact binary value, and its
  // half sub-credit must still round up.
  const fraction = parts[3] ?? '';
  const digits = BigInt(parts[1] + (parts[2] || '0') + fraction);
  const scale = 10n ** BigInt(fraction.length);
  const twice = 2n * digits * BigInt(per) + scale;
  const whole = twice / (2n * scale);
  return Number(twice % (2n * scale) < 0n ? whole - 1n : whole);
}

function MovementRow({ movement, per }: { movement: Movement; per: number }) {
  const when = movement.at ? new Date(movement.at) : null;
  const amount = movement.amount;
  return (
    <li>
      <span>
        <strong>{kindLabel(movement.kind)}</strong>
        {movement.memo && <span className="muted"> · {movement.memo}</span>}
        <br />
        {when && !Number.isNaN(when.getTime()) && (
          <span className="muted small">{when.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' })}</span>
        )}
      </span>
      <span className={amount < 0 ? 'amount minus' : 'amount'}>
        {amount > 0 ? '+' : ''}
        {formatAmount(amount, per)}
      </span>
    </li>
  );
}

// The wallet: spendable credits, earnings and their conversion, and the recent movements.
export function WalletView({ active }: { active: boolean }) {
  const [summary, setSummary] = useState<WalletSummary | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [typed, setTyped] = useState('');
  // Kept across failed attempts, so that sending the same amount again reuses its key.
  const [pending, setPending] = useState<{ key: string; amount: number } | null>(null);

  useReadWhenActive(active, () => commands.wallet(), setSummary, setError);

  if (!summary) {
    return (
      <section className="card">
        <h2>Wallet</h2>
        {error !== null ? (
          <p className="notice error" role="alert">
            {error}
          </p>
        ) : (
          <p className="muted">Looking…</p>
        )}
      </section>
    );
  }

  const { wallet, history } = summary;
  const per = wallet.subcredits_per_credit || 1000;
  const { balances } = wallet;
  const settled = balances.settled_earnings;
  const amount = amountAsked(typed, settled, per);
  const valid = Number.isFinite(amount) && amount > 0 && amount <= settled;

  const convert = async () => {
    if (!valid || busy) return;
    let conversion = pending;
    if (!conversion || conversion.amount !== amount) {
      conversion = { key: crypto.randomUUID(), amount };
      setPending(conversion);
    }
    setBusy(true);
    setError(null);
    setDone(null);
    try {
      const answer = await commands.walletConvert(conversion.amount, conversion.key);
      setSummary(answer);
      setPending(null);
      setTyped('');
      setDone(`Converted ${formatAmount(conversion.amount, per)} credits. They can be spent now.`);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };

  return (
    <>
      <section className="card">
        <h2>Wallet</h2>
        <p className="muted">Credits you can spend now.</p>
        <p className="big">
          <AnimatedNumber value={wallet.spendable} per={per} /> <span className="muted">credits</span>
        </p>
        <dl>
          <dt>Bought or converted</dt>
          <dd>{formatAmount(balances.purchased, per)}</dd>
          <dt>Granted by Corvella</dt>
          <dd>{formatAmount(balances.promotional, per)}</dd>
          <dt>Held for a booking</dt>
          <dd>{formatAmount(balances.held, per)}</dd>
        </dl>
        <p className="small muted">One credit is one US cent. Buying credits is done on {websiteHost}.</p>
      </section>
      <section className="card">
        <h2>Earnings</h2>
        {error !== null && (
          <p className="notice error" role="alert">
            {error}
          </p>
        )}
        {done !== null && (
          <p className="notice" role="status">
            {done}
          </p>
        )}
        <dl>
          <dt>Pending</dt>
          <dd>{formatAmount(balances.pending_earnings, per)}</dd>
          <dt>Settled</dt>
          <dd>{formatAmount(settled, per)}</dd>
        </dl>
        <p className="small muted">
          Earnings settle 7 days after they are earned. Settled earnings can be turned into credits to spend; pending
          ones cannot yet.
        </p>
        {settled > 0 ? (
          <div className="stack">
            <label>
              Convert to spendable credits
              <input
                type="text"
                inputMode="decimal"
                placeholder={`All: ${formatAmount(settled, per)}`}
                value={typed}
                onChange={(e) => setTyped(e.target.value)}
              />
            </label>
            {typed.trim() !== '' && !valid && (
              <p className="small muted">Enter an amount above zero, up to {formatAmount(settled, per)}.</p>
            )}
            <button type="button" className="primary" disabled={busy || !valid} onClick={convert}>
              {busy ? 'Converting…' : `Convert ${valid ? formatAmount(amount, per) : ''} credits`}
            </button>
            <p className="small muted">A conversion cannot be undone.</p>
          </div>
        ) : (
          <p className="muted">Nothing to convert yet.</p>
        )}
      </section>
      <section className="card">
        <h2>Recent movements</h2>
        {history.length === 0 ? (
          <p className="muted">Nothing has moved yet.</p>
        ) : (
          <>
            <ul className="list">
              {history.map((movement, i) => (
                <MovementRow key={i} movement={movement} per={per} />
              ))}
            </ul>
            <p className="small muted">The 50 newest. The full statement is on {websiteHost}.</p>
          </>
        )}
      </section>
    </>
  );
}
