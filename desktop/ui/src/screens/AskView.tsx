// The section "Ask a model": questions to a model of the own drune or of a public drune, with the
// answer streamed in piece by piece.
import { useCallback, useEffect, useRef, useState, type FormEvent, type KeyboardEvent } from 'react';
import { commands } from '../lib/commands';
import { errorText, errorTextWith } from '../lib/errors';
import { formatCredits } from '../lib/format';
import { websiteHost } from '../lib/site';
import { BLOCK_CLASS, nextFrame, StreamedText, textBlocks, type FrameScheduler } from '../lib/streamedText';
import type { Message, PublicDrune, Served } from '../lib/types';
import type { PublicChat } from './records';

export const OWN_MODELS_PERIOD_MS = 15_000;
const NAME_LIMIT = 80;

type Mode = 'own' | 'public';
type Option = { value: string; label: string };

const publicChatSentences: Record<string, string> = {
  price_not_accepted:
    'The price of a message changed, so this one was not sent and nothing was charged. Check the new price and agree to it to go on.',
  no_credits: `You do not have enough purchased credits for this message. Nothing was charged. Add credits in the Wallet on ${websiteHost}.`,
  daily_limit: "You have used today's messages for this drune. The count starts again at midnight UTC.",
  not_found: 'That drune is not open for chat.',
};

/** The sentence for a failed public chat command. */
export function publicChatErrorText(error: unknown): string {
  return errorTextWith(publicChatSentences, error);
}

/** The conversation with the finished answer as its last message's text. */
function withAnswer(conversation: Message[], answer: string): Message[] {
  const last = conversation[conversation.length - 1];
  if (!last || last.role !== 'assistant') return conversation;
  return [...conversation.slice(0, -1), { ...last, content: answer }];
}

/** A finished message's text, in the blocks a long one is shown in. */
function MessageText({ text }: { text: string }) {
  const blocks = textBlocks(text);
  if (blocks.length <= 1) return <>{text}</>;
  return (
    <>
      {blocks.map((block, i) => (
        <span key={i} className={BLOCK_CLASS}>
          {block}
        </span>
      ))}
    </>
  );
}

function withoutEmptyAnswer(conversation: Message[]): Message[] {
  const last = conversation[conversation.length - 1];
  return last && last.role === 'assistant' && last.content === '' ? conversation.slice(0, -1) : conversation;
}

type Props = { active: boolean; onModels: () => void; frame?: FrameScheduler };

export function AskView({ active, onModels, frame = nextFrame }: Props) {
  const [mode, setMode] = useState<Mode>('own');
  const [served, setServed] = useState<Served[] | null>(null);
  const [picked, setPicked] = useState<PublicDrune | null>(null);
  const [terms, setTerms] = useState<PublicChat | null>(null);
  const [agreedPrice, setAgreedPrice] = useState<number | null>(null);
  const [chosen, setChosen] = useState('');
  const [conversation, setConversation] = useState<Message[]>([]);
  const [question, setQuestion] = useState('');
  const [asking, setAsking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const end = useRef<HTMLDivElement>(null);
  // The answer being streamed: written into the page by itself, outside React's renders.
  const [streamed, setStreamed] = useState<StreamedText | null>(null);
  const [answerStarted, setAnswerStarted] = useState(false);
  const attachAnswer = useCallback((el: HTMLElement | null) => streamed?.attach(el), [streamed]);
  // The drune whose terms are shown; a late answer about another drune is not applied.
  const pickedId = useRef<string | null>(null);
  pickedId.current = picked?.id ?? null;

  useEffect(() => {
    if (!active || mode !== 'own') return;
    let live = true;
    const read = () =>
      commands.models().then(
        (answer) => {
          if (live) setServed(answer.served);
        },
        (failure) => {
          if (!live) return;
          setServed((old) => old ?? []);
          setError((old) => old ?? errorText(failure));
        },
      );
    read();
    const timer = setInterval(read, OWN_MODELS_PERIOD_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [active, mode]);

  const options: Option[] =
    mode === 'own'
      ? (served ?? []).map((entry) => ({ value: entry.name, label: `${entry.name} · ${entry.machines.join(', ')}` }))
      : (terms?.models ?? []).map((m) => ({ value: m.name, label: m.name }));
  const optionKey = options.map((o) => o.value).join('\n');

  // The chosen model stays one of the options.
  useEffect(() => {
    if (!options.some((o) => o.value === chosen)) setChosen(options[0]?.value ?? '');
  }, [optionKey, chosen]);

  useEffect(() => {
    end.current?.scrollIntoView?.({ block: 'nearest' });
  }, [conversation]);

  const price = mode === 'public' ? (terms?.allowance.price ?? 0) : 0;
  const agreed = price === 0 || agreedPrice === price;
  const allowance = terms?.allowance;
  const left =
    allowance && allowance.daily_limit !== null && allowance.daily_limit !== undefined
      ? Math.max(0, allowance.daily_limit - allowance.used_today)
      : null;

  function rereadTerms(drune: PublicDrune, agreedAtSend: number | null) {
    commands.publicChat(drune.id).then(
      (answer) => {
        if (pickedId.current !== drune.id) return;
        const fresh = answer as PublicChat;
        setTerms(fresh);
        if (agreedAtSend !== null && agreedAtSend !== fresh.allowance.price) {
          setAgreedPrice(null);
          setError(
            (old) =>
              old ??
              `The price of a message here is now ${formatCredits(fresh.allowance.price)}. Nothing more is sent until you agree to it.`,
          );
        }
      },
      () => {},
    );
  }

  async function send() {
    const text = question.trim();
    if (text === '' || chosen === '' || asking || !agreed) return;
    const toSend: Message[] = [...conversation, { role: 'user', content: text }];
    const sentMode = mode;
    const sentDrune = picked;
    const sentAgreed = agreedPrice;
    const guest = sentMode === 'public' && sentDrune ? { drune_id: sentDrune.id, accept_price: price } : null;
    const answer = new StreamedText(frame, () => end.current?.scrollIntoView?.({ block: 'nearest' }));
    setConversation([...toSend, { role: 'assistant', content: '' }]);
    setStreamed(answer);
    setAnswerStarted(false);
    setQuestion('');
    setError(null);
    setAsking(true);
    let failed = false;
    let failure: unknown;
    try {
      await commands.ask(chosen, toSend, (piece) => {
        answer.add(piece);
        if (answer.started) setAnswerStarted(true);
      }, guest);
    } catch (caught) {
      failed = true;
      failure = caught;
    }
    const said = answer.finish();
    setStreamed(null);
    setAsking(false);
    if (failed) {
      setError(sentMode === 'public' ? publicChatErrorText(failure) : errorText(failure));
      setConversation((old) => (said === '' ? old.slice(0, -2) : withAnswer(old, said)));
      setQuestion((typed) => (typed === '' ? text : typed));
    } else {
      setConversation((old) => withoutEmptyAnswer(withAnswer(old, said)));
    }
    if (sentMode === 'public' && sentDrune) rereadTerms(sentDrune, sentAgreed);
  }

  function onSubmit(event: FormEvent) {
    event.preventDefault();
    send();
  }

  function onKeyDown(event: KeyboardEvent<HTMLTextAreaElement>) {
    if (event.key !== 'Enter' || event.shiftKey || event.nativeEvent.isComposing) return;
    event.preventDefault();
    send();
  }

  function switchTo(next: Mode) {
    if (next === mode || asking) return;
    setMode(next);
    setPicked(null);
    setTerms(null);
    setAgreedPrice(null);
    setConversation([]);
    setError(null);
  }

  function pick(drune: PublicDrune) {
    setConversation([]);
    setError(null);
    commands.publicChat(drune.id).then(
      (answer) => {
        setTerms(answer as PublicChat);
        setPicked(drune);
        setAgreedPrice(null);
      },
      (failure) => setError(publicChatErrorText(failure)),
    );
  }

  function change() {
    setPicked(null);
    setTerms(null);
    setAgreedPrice(null);
    setConversation([]);
    setError(null);
  }

  const alert = error !== null && (
    <p className="notice error" role="alert">
      {error}
    </p>
  );

  let body;
  if (mode === 'own' && served === null) {
    body = <p className="muted">Looking…</p>;
  } else if (options.length === 0) {
    if (mode === 'own') {
      body = (
        <>
          {alert}
          <p className="notice">No computer in your drune serves a model right now.</p>
          <button type="button" onClick={onModels}>
            Pick a model
          </button>
        </>
      );
    } else if (picked !== null) {
      body = (
        <>
          <p className="notice">{picked.name} serves no chat model right now.</p>
          <button
            type="button"
            onClick={() => {
              setPicked(null);
              setTerms(null);
            }}
          >
            Choose another drune
          </button>
        </>
      );
    } else {
      body = (
        <>
          {alert}
          <p className="muted">
            Chat with the models of a public drune its creator opened for chat. The creator's computer sees what you
            write.
          </p>
          <PublicDruneSearch onPick={pick} />
        </>
      );
    }
  } else {
    body = (
      <>
        {mode === 'public' && picked !== null && (
          <div className="row">
            <span>
              Public drune <strong>{picked.name}</strong>
            </span>
            <button type="button" disabled={asking} onClick={change}>
              Change
            </button>
          </div>
        )}
        <label>
          Model
          <select value={chosen} disabled={asking} onChange={(event) => setChosen(event.target.value)}>
            {options.map((o) => (
              <option key={o.value} value={o.value}>
                {o.label}
              </option>
            ))}
          </select>
        </label>
        {mode === 'own' ? (
          <p className="small muted">Answered by your own computers. Free, and nothing here is kept after you quit.</p>
        ) : (
          <>
            <p className="small muted">
              {`Answered by the drune creator's computers, which see what you write. ${websiteHost} keeps none of it.`}
              {left !== null
                ? ` ${left} of ${allowance?.daily_limit} messages left today.`
                : ' Your own drune: not counted.'}
            </p>
            {price > 0 ? (
              <>
                <p className="notice">
                  <strong>{formatCredits(price)} a message</strong>, taken from your purchased credits when you send and
                  returned if no computer answers. An answer that breaks off is still charged.
                </p>
                <label className="row">
                  <input
                    type="checkbox"
                    checked={agreedPrice === price}
                    disabled={asking}
                    onChange={(event) => setAgreedPrice(event.target.checked ? price : null)}
                  />
                  {`I agree to pay ${formatCredits(price)} for each message I send here`}
                </label>
              </>
            ) : (
              <p className="small muted">Free: this drune charges nothing for a message.</p>
            )}
          </>
        )}
        {conversation.length > 0 && (
          <div className="talk" aria-live="polite">
            {conversation.map((message, i) => {
              const live = streamed !== null && i === conversation.length - 1;
              return (
                <p key={i} className={`said ${message.role}`}>
                  <span className="said-by">{message.role === 'user' ? 'You' : chosen}</span>
                  {live ? (
                    <>
                      {!answerStarted && '…'}
                      <span className="said-text" ref={attachAnswer} />
                    </>
                  ) : (
                    <MessageText text={message.content} />
                  )}
                </p>
              );
            })}
            <div ref={end} />
          </div>
        )}
        {alert}
        <form className="stack" onSubmit={onSubmit}>
          <label>
            Your question
            <textarea
              placeholder="Enter sends; Shift+Enter makes a new line"
              value={question}
              onChange={(event) => setQuestion(event.target.value)}
              onKeyDown={onKeyDown}
            />
          </label>
          <div className="row">
            {asking ? (
              <button type="button" onClick={() => commands.stopAsking().catch(() => {})}>
                Stop
              </button>
            ) : (
              <button type="submit" className="primary" disabled={question.trim() === '' || !agreed}>
                {price > 0 ? `Ask · ${formatCredits(price)}` : 'Ask'}
              </button>
            )}
            {conversation.length > 0 && !asking && (
              <button
                type="button"
                onClick={() => {
                  setConversation([]);
                  setError(null);
                }}
              >
                New conversation
              </button>
            )}
          </div>
          {price > 0 && !agreed && (
            <p className="small muted">Tick the box above to agree to the price before sending.</p>
          )}
        </form>
      </>
    );
  }

  const tab = (which: Mode, label: string) => (
    <button
      type="button"
      className={mode === which ? 'tab on' : 'tab'}
      aria-pressed={mode === which}
      disabled={asking}
      onClick={() => switchTo(which)}
    >
      {label}
    </button>
  );

  return (
    <section className="card">
      <h2>Ask a model</h2>
      <div className="tabs" role="group" aria-label="Whose models">
        {tab('own', 'My drune')}
        {tab('public', 'A public drune')}
      </div>
      {body}
    </section>
  );
}

function chatPriceLine(drune: PublicDrune): string {
  if (drune.open_chat === false) return 'Not open for chat';
  if (drune.chat_price === null || drune.chat_price === undefined) return 'Price shown when you open it';
  if (drune.chat_price > 0) return `${formatCredits(drune.chat_price)} a message`;
  return 'Free to chat';
}

/** The search for a public drune to chat with. */
export function PublicDruneSearch({ onPick }: { onPick: (drune: PublicDrune) => void }) {
  const [text, setText] = useState('');
  const [results, setResults] = useState<PublicDrune[] | null>(null);
  const [searching, setSearching] = useState(false);
  const [error, setError] = useState<string | null>(null);

  async function search(event: FormEvent) {
    event.preventDefault();
    setSearching(true);
    setError(null);
    try {
      setResults(await commands.publicDrunes(text));
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setSearching(false);
    }
  }

  return (
    <>
      {error !== null && (
        <p className="notice error" role="alert">
          {error}
        </p>
      )}
      <form className="row" noValidate onSubmit={search}>
        <input
          type="text"
          aria-label="Public drune to chat with"
          placeholder="Drune name"
          maxLength={NAME_LIMIT}
          value={text}
          onChange={(event) => setText(event.target.value)}
        />
        <button type="submit" disabled={searching}>
          {searching ? 'Searching…' : 'Search'}
        </button>
      </form>
      {results !== null && results.length === 0 && <p className="muted">No public drune has that in its name.</p>}
      {(results ?? []).map((drune) => (
        <div className="model" key={drune.id}>
          <h3>{drune.name}</h3>
          {drune.description && <p className="small">{drune.description}</p>}
          <p className="small muted">{chatPriceLine(drune)}</p>
          <div className="row">
            <button type="button" disabled={drune.open_chat === false} onClick={() => onPick(drune)}>
              Chat with this drune
            </button>
          </div>
        </div>
      ))}
    </>
  );
}
