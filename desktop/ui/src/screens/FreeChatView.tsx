import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { commands } from '../lib/commands';
import { errorText } from '../lib/errors';
import { useReadWhenActive } from '../lib/useReadWhenActive';
import { websiteHost } from '../lib/site';
import type { ChatStatus, Message } from '../lib/types';

// The free chat with the service's model, a number of messages a day. The conversation lives only
// in this screen.
export function FreeChatView({ active }: { active: boolean }) {
  const [status, setStatus] = useState<ChatStatus | null>(null);
  const [conversation, setConversation] = useState<Message[]>([]);
  const [typed, setTyped] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const end = useRef<HTMLDivElement>(null);

  useReadWhenActive(active, () => commands.chatStatus(), setStatus, setError);

  useEffect(() => {
    end.current?.scrollIntoView?.({ block: 'nearest' });
  }, [conversation, busy]);

  if (!status) {
    return (
      <section className="card">
        <h2>Free chat</h2>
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

  if (!status.enabled) {
    return (
      <section className="card">
        <h2>Free chat</h2>
        <p className="notice">The free chat is not switched on at {websiteHost} right now.</p>
      </section>
    );
  }

  const left = Math.max(0, status.daily_limit - status.used_today);
  const modelLabel = status.model || 'Corvella';

  const send = async () => {
    const text = typed.trim();
    if (text === '' || busy) return;
    const before = conversation;
    const asked = [...before, { role: 'user', content: text }];
    setConversation(asked);
    setTyped('');
    setBusy(true);
    setError(null);
    try {
      const answer = await commands.chatAsk(asked);
      setConversation([...asked, answer.message]);
      setStatus((old) =>
        old && { ...old, used_today: answer.used_today, daily_limit: answer.daily_limit || old.daily_limit },
      );
    } catch (failure) {
      setConversation(before);
      setTyped(text);
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };

  const onKey = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === 'Enter' && !event.shiftKey && !event.nativeEvent.isComposing) {
      event.preventDefault();
      if (left > 0) void send();
    }
  };

  return (
    <section className="card">
      <h2>Free chat</h2>
      <p className="muted">
        Free for members{status.model ? `, answered by ${status.model}` : ''}. {left} of {status.daily_limit} messages
        left today.
      </p>
      {error !== null && (
        <p className="notice error" role="alert">
          {error}
        </p>
      )}
      {(conversation.length > 0 || busy) && (
        <div className="talk" aria-live="polite">
          {conversation.map((message, i) => (
            <p key={i} className={`said ${message.role}`}>
              <span className="said-by">{message.role === 'user' ? 'You' : modelLabel}</span>
              {message.content}
            </p>
          ))}
          {busy && (
            <p className="said assistant">
              <span className="said-by">{modelLabel}</span>
              Writing… this can take a few minutes.
            </p>
          )}
          <div ref={end} />
        </div>
      )}
      <div className="stack">
        <textarea
          rows={3}
          aria-label="Your message"
          placeholder="Ask anything"
          value={typed}
          disabled={busy || left === 0}
          onChange={(e) => setTyped(e.target.value)}
          onKeyDown={onKey}
        />
        <div className="row">
          <button type="button" className="primary" disabled={busy || typed.trim() === '' || left === 0} onClick={send}>
            {busy ? 'Waiting…' : 'Send'}
          </button>
          {conversation.length > 0 && (
            <button
              type="button"
              disabled={busy}
              onClick={() => {
                setConversation([]);
                setError(null);
              }}
            >
              New conversation
            </button>
          )}
        </div>
      </div>
      <p className="small muted">
        The answer comes in one piece. This conversation is kept in this window only and is gone when you close the
        app or start a new one. While an answer is being made, {websiteHost} and its model server see the text; it is
        not stored or logged. Pictures and saved history are not in this build.
      </p>
    </section>
  );
}
