import { accountName } from '../AppShell';
import type { AboutSummary, SessionSummary, UninstallReport } from '../lib/types';
import { DeleteAccountCard } from './DeleteAccountCard';
import { IdentityCheckCard } from './IdentityCheckCard';
import { UninstallCard } from './UninstallCard';
import { UpdatesCard } from './UpdatesCard';

type Props = {
  active: boolean;
  view: SessionSummary;
  about: AboutSummary | null;
  error: string | null;
  onSignOut: () => void;
  onStartAtLogin: (on: boolean) => void;
  onCrashReports: (on: boolean) => void;
  onView: (view: SessionSummary) => void;
  onGone: (report: UninstallReport) => void;
};

// The settings section: the section's error, then its cards in order. The shell holds the handlers of
// sign-out and the two switches, and the error they share.
export function SettingsSection(props: Props) {
  const { active, view, about, error, onSignOut, onStartAtLogin, onCrashReports, onView, onGone } = props;
  return (
    <>
      {error !== null && (
        <p className="notice error" role="alert">
          {error}
        </p>
      )}
      <section className="card">
        <h2>Account</h2>
        <p>
          Signed in as <strong>{accountName(view)}</strong>
        </p>
        <p className="small muted">{view.server}</p>
        <button type="button" onClick={onSignOut}>
          Sign out
        </button>
        <p className="small muted">
          Signing out does not stop this computer: it stays in your drune until you pause or unpair it.
        </p>
      </section>
      <section className="card">
        <h2>Settings</h2>
        <label className="row">
          <input
            type="checkbox"
            checked={about?.start_at_login ?? false}
            disabled={about === null}
            onChange={(e) => onStartAtLogin(e.target.checked)}
          />
          Start Corvella when I log in
        </label>
        <label className="row">
          <input
            type="checkbox"
            checked={about?.crash_reports ?? false}
            disabled={about === null}
            onChange={(e) => onCrashReports(e.target.checked)}
          />
          Send crash reports
        </label>
        <p className="small muted">
          A report says what failed and where in the app's code, the app's version, the system and the processor type.
          Never a token, an email address, this computer's name, a question, an answer or a path in your folders.
          {about !== null && !about.report_address && ' This build has no address to send reports to, so none are sent.'}
        </p>
      </section>
      <UpdatesCard about={about} />
      <UninstallCard onGone={onGone} />
      <IdentityCheckCard active={active} />
      <DeleteAccountCard onView={onView} />
    </>
  );
}
