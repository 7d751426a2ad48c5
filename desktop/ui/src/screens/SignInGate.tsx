import { useState, type FormEvent } from 'react';
import { commands } from '../lib/commands';
import { errorText } from '../lib/errors';
import { websiteHost } from '../lib/site';
import type { SessionSummary } from '../lib/types';

type Mode = 'in' | 'up' | 'forgot';

const headings: Record<Mode, string> = {
  in: 'Sign in to Corvella',
  up: 'Create your account',
  forgot: 'A new password',
};

const leads: Record<Mode, string> = {
  in: `Use your ${websiteHost} account to put this computer in your drune.`,
  up: `Free. One account for this computer, your phone and ${websiteHost}.`,
  forgot: `Enter your email address. If it has an account, ${websiteHost} sends it a link to set a new password.`,
};

const labels: Record<Mode, [string, string]> = {
  in: ['Sign in', 'Signing in…'],
  up: ['Create account', 'Creating…'],
  forgot: ['Send me a link', 'Asking…'],
};

// The one form a signed-out user sees: sign in, create an account, or ask for a new password.
export function SignInGate({ onDone }: { onDone: (view: SessionSummary) => void }) {
  const [mode, setMode] = useState<Mode>('in');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [name, setName] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [asked, setAsked] = useState(false);

  const switchTo = (next: Mode) => {
    setMode(next);
    setError(null);
    setAsked(false);
    setPassword('');
  };

  const send = async (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    if (email.trim() === '' || (mode !== 'forgot' && password === '')) {
      setError(errorText({ code: 'invalid', status: 0, retry_ms: null }));
      return;
    }
    setBusy(true);
    setError(null);
    try {
      if (mode === 'forgot') {
        await commands.requestReset(email);
        setAsked(true);
      } else {
        const view = mode === 'up' ? await commands.signUp(email, password, name) : await commands.signIn(email, password);
        onDone(view);
      }
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
      setPassword('');
    }
  };

  const [idle, working] = labels[mode];
  return (
    <form className="card" noValidate onSubmit={send}>
      <p className="logo">CORVELLA</p>
      <h1>{headings[mode]}</h1>
      <p className="muted">{leads[mode]}</p>
      {error !== null && (
        <p className="notice error" role="alert">
          {error}
        </p>
      )}
      {asked && (
        <p className="notice" role="status">
          Asked. If that address has an account, a link is on its way. Then sign in here with the new password.
        </p>
      )}
      <label>
        Email
        <input type="email" autoComplete="username" autoFocus value={email} onChange={(e) => setEmail(e.target.value)} />
      </label>
      {mode === 'up' && (
        <label>
          Name (optional)
          <input type="text" autoComplete="name" maxLength={80} value={name} onChange={(e) => setName(e.target.value)} />
        </label>
      )}
      {mode !== 'forgot' && (
        <label>
          Password
          <input
            type="password"
            autoComplete={mode === 'up' ? 'new-password' : 'current-password'}
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
        </label>
      )}
      {mode === 'up' && <p className="small muted">At least 10 characters.</p>}
      <button type="submit" className="primary" disabled={busy || (mode === 'up' && password.length < 10)}>
        {busy ? working : idle}
      </button>
      <p className="row small">
        {mode === 'in' ? (
          <>
            <button type="button" className="link" disabled={busy} onClick={() => switchTo('forgot')}>
              Forgot password?
            </button>
            <span className="muted">New to Corvella?</span>
            <button type="button" className="link" disabled={busy} onClick={() => switchTo('up')}>
              Create account
            </button>
          </>
        ) : (
          <button type="button" className="link" disabled={busy} onClick={() => switchTo('in')}>
            Back to sign in
          </button>
        )}
      </p>
      {mode === 'in' && <p className="small muted">Signing in with Google or Apple is not in this build yet.</p>}
    </form>
  );
}
