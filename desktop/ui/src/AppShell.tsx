import { useState, type ReactNode } from 'react';
import { commands } from './lib/commands';
import { errorText } from './lib/errors';
import { websiteHost } from './lib/site';
import type { AboutSummary, SessionSummary, UninstallReport } from './lib/types';
import { AskView } from './screens/AskView';
import { ComputerView } from './screens/ComputerView';
import { DevicesView } from './screens/DevicesView';
import { DrunesView } from './screens/DrunesView';
import { FreeChatView } from './screens/FreeChatView';
import { HardwareView } from './screens/HardwareView';
import { ModelsView } from './screens/ModelsView';
import { SettingsSection } from './screens/SettingsSection';
import { WalletView } from './screens/WalletView';

export type SectionKey =
  | 'computer'
  | 'drunes'
  | 'devices'
  | 'wallet'
  | 'hardware'
  | 'models'
  | 'ask'
  | 'chat'
  | 'settings';

/** What a section's screen may take from the shell. */
type Slot = {
  active: boolean;
  about: AboutSummary | null;
  show: (key: SectionKey) => void;
};

// The sidebar's sections in order, each with the screen its board holds.
const sections: Array<{ key: SectionKey; label: string; screen: (slot: Slot) => ReactNode }> = [
  {
    key: 'computer',
    label: 'This computer',
    screen: ({ about, show }) => <ComputerView about={about} onHardware={() => show('hardware')} />,
  },
  { key: 'drunes', label: 'Drunes', screen: ({ active }) => <DrunesView active={active} /> },
  { key: 'devices', label: 'Devices', screen: ({ active }) => <DevicesView active={active} /> },
  { key: 'wallet', label: 'Wallet', screen: ({ active }) => <WalletView active={active} /> },
  { key: 'hardware', label: 'Hardware', screen: ({ active }) => <HardwareView active={active} /> },
  { key: 'models', label: 'Models', screen: ({ active }) => <ModelsView active={active} /> },
  {
    key: 'ask',
    label: 'Ask a model',
    screen: ({ active, show }) => <AskView active={active} onModels={() => show('models')} />,
  },
  { key: 'chat', label: 'Free chat', screen: ({ active }) => <FreeChatView active={active} /> },
  { key: 'settings', label: 'Settings', screen: () => null },
];

/** The name the page shows for the signed-in account. */
export function accountName(view: SessionSummary): string {
  return view.account?.display_name || view.account?.email || 'your account';
}

type Props = {
  view: SessionSummary;
  about: AboutSummary | null;
  onView: (view: SessionSummary) => void;
  // Takes a change of the about record, applied to the record App holds when the answer comes, so that
  // answers to clicks on both switches never undo each other.
  onAbout: (update: (about: AboutSummary | null) => AboutSummary | null) => void;
  onGone: (report: UninstallReport) => void;
};

// The signed-in frame: the sidebar and one board per section. Every board is mounted for as long as
// the shell is, so each screen keeps its state while another section is shown.
export function AppShell({ view, about, onView, onAbout, onGone }: Props) {
  const [shown, setShown] = useState<SectionKey>('computer');
  const [settingsError, setSettingsError] = useState<string | null>(null);

  const signOut = () => {
    setSettingsError(null);
    commands.signOut().then(onView, (error) => setSettingsError(errorText(error)));
  };
  const setStartAtLogin = (on: boolean) => {
    setSettingsError(null);
    commands.setStartAtLogin(on).then(
      (now) => onAbout((old) => old && { ...old, start_at_login: now }),
      (error) => setSettingsError(errorText(error)),
    );
  };
  const setCrashReports = (on: boolean) => {
    setSettingsError(null);
    commands.setCrashReports(on).then(
      (now) => onAbout((old) => old && { ...old, crash_reports: now }),
      (error) => setSettingsError(errorText(error)),
    );
  };

  const name = accountName(view);
  return (
    <>
      <nav className="side" aria-label="Sections">
        <p className="logo">CORVELLA</p>
        {sections.map(({ key, label }) => (
          <button
            key={key}
            type="button"
            className={key === shown ? 'tab on' : 'tab'}
            aria-current={key === shown ? 'page' : undefined}
            onClick={() => setShown(key)}
          >
            {label}
          </button>
        ))}
        <p className="side-foot">
          Signed in as {name}
          {about && (
            <>
              <br />
              Version {about.version}
            </>
          )}
        </p>
      </nav>
      <div className="content">
        {sections.map(({ key, screen }) => {
          const active = key === shown;
          return (
            <div key={key} className="board" hidden={!active} data-section={key}>
              {key === 'computer' && view.offline && (
                <p className="notice">
                  {websiteHost} cannot be reached right now. What is shown may be out of date.
                </p>
              )}
              {key === 'settings' ? (
                <SettingsSection
                  active={active}
                  view={view}
                  about={about}
                  error={settingsError}
                  onSignOut={signOut}
                  onStartAtLogin={setStartAtLogin}
                  onCrashReports={setCrashReports}
                  onView={onView}
                  onGone={onGone}
                />
              ) : (
                screen({ active, about, show: setShown })
              )}
            </div>
          );
        })}
      </div>
    </>
  );
}
