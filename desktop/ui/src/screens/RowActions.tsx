// The inline steps of a device or drune: typing a new name, and agreeing to a removal.
import type { FormEvent, ReactNode } from 'react';

type RenameProps = {
  text: string;
  maxLength: number;
  busy: boolean;
  onText: (text: string) => void;
  onSave: (event: FormEvent) => void;
  onCancel: () => void;
};

export function RenameForm({ text, maxLength, busy, onText, onSave, onCancel }: RenameProps) {
  return (
    <form className="row" onSubmit={onSave}>
      <input
        type="text"
        aria-label="New name"
        maxLength={maxLength}
        autoFocus
        value={text}
        onChange={(event) => onText(event.target.value)}
      />
      <button type="submit" disabled={busy || text.trim() === ''}>
        Save
      </button>
      <button type="button" disabled={busy} onClick={onCancel}>
        Cancel
      </button>
    </form>
  );
}

type ConfirmProps = {
  question: ReactNode;
  action: string;
  busy: boolean;
  onConfirm: () => void;
  onKeep: () => void;
};

export function ConfirmRemoval({ question, action, busy, onConfirm, onKeep }: ConfirmProps) {
  return (
    <div className="stack">
      <p>{question}</p>
      <div className="row">
        <button type="button" className="danger" disabled={busy} onClick={onConfirm}>
          {action}
        </button>
        <button type="button" disabled={busy} onClick={onKeep}>
          Keep it
        </button>
      </div>
    </div>
  );
}
