// One English sentence for the error value a command rejected with. The page shows only the sentence,
// never the code or the status.
import { websiteHost } from './site';

const FALLBACK = 'Something went wrong. Nothing was changed.';

const sentences: Record<string, string> = {
  wrong_credentials: 'That email and password do not match an account.',
  network: `${websiteHost} could not be reached. Check the connection and try again.`,
  credential_store: "This computer's credential store refused to keep the sign-in. Nothing was saved.",
  invalid: 'Enter an email address and a password.',
  unauthenticated: 'You are signed out. Sign in and try again.',
  bad_name: 'A name is letters, digits, dots, dashes or underscores, up to 40, starting with a letter or digit.',
  chat_unavailable: 'The free chat could not answer just now. The message was not counted; try again in a moment.',
  chat_too_long: 'This conversation is too long to send. Start a new one.',
  daily_limit: "You have used today's free messages. The count starts again at midnight UTC.",
  email_taken: 'That email address already has an account. Sign in instead, or ask for a new password.',
  bad_email: 'Enter an email address.',
  short_password: 'A password is at least 10 characters.',
  insufficient_funds: 'That is more than your settled earnings.',
  key_reused: 'That conversion was already sent with another amount. Nothing moved; try again.',
  invalid_amount: 'Enter an amount above zero.',
  account_busy: 'The account cannot be deleted while something is live or owed. Nothing was changed.',
  bad_label: 'A name is 1 to 80 characters.',
  drune_limit: 'An account can have 20 drunes. Delete one first.',
  not_a_host: 'Only a computer can go in a drune, not a phone.',
  this_computer: 'This computer is removed with Unpair, on This computer.',
  not_found: `${websiteHost} no longer has that. The list was read again.`,
  no_agent: 'The agent program is missing from this installation. Install Corvella again.',
  enroll_failed: 'The server did not accept this computer. Nothing was changed; try again.',
  agent_silent: 'The agent on this computer did not answer. Try again in a moment.',
  no_update_key: 'This build cannot update itself: it has no update key built in.',
  update_network: 'The update could not be fetched. Check the connection and try again.',
  update_list: 'The list of releases could not be read, or has no package for this computer.',
  update_signature: "The update's signature did not match, so it was thrown away. Nothing was installed.",
  update_failed: 'The update could not be installed. Nothing was changed.',
  no_update: 'There is no update to install. Check again.',
  settings: 'The setting could not be saved on this computer.',
  forget_failed: "This computer's identity could not be removed.",
  no_drune: 'This computer is not in a drune yet. Pair it first.',
  no_model: 'No computer in your drune serves that model now.',
  offline: 'The computer that would do this is not connected right now.',
  timeout: 'The computer did not answer in time. Try again.',
  no_runtime: 'This computer has no model runtime, so it cannot serve a model.',
  no_room: 'The graphics card is too small for that model, or too full right now.',
  no_disk: 'There is not enough free disk space for that model.',
  taken: 'This computer already serves a model of that name.',
  too_many: 'A computer serves four models at most. Remove one first.',
  refused: 'This computer refused the order.',
  too_large: 'That conversation is too long to send. Start a new one.',
  broken_off: 'The answer broke off before it was finished.',
};

/** The code of an error record, or undefined for anything that is not a record with a text code. */
export function errorCode(error: unknown): string | undefined {
  if (typeof error !== 'object' || error === null) return undefined;
  const code = (error as { code?: unknown }).code;
  return typeof code === 'string' ? code : undefined;
}

function rateLimited(error: object): string {
  const retry = (error as { retry_ms?: unknown }).retry_ms;
  if (typeof retry !== 'number' || !Number.isFinite(retry) || retry <= 0) return 'Too many tries. Try again later.';
  const minutes = Math.ceil(retry / 60000);
  return `Too many tries. Try again in ${minutes} minute${minutes === 1 ? '' : 's'}.`;
}

/** A screen's own sentence for the error's code when it has one, else the page's sentence. */
export function errorTextWith(own: Record<string, string>, error: unknown): string {
  const code = errorCode(error);
  if (code !== undefined && Object.hasOwn(own, code)) return own[code];
  return errorText(error);
}

/** The page's sentence for the error value of a failed command. */
export function errorText(error: unknown): string {
  if (typeof error === 'object' && error !== null) {
    const code = errorCode(error);
    if (code === 'rate_limited') return rateLimited(error);
    if (code !== undefined && Object.hasOwn(sentences, code)) return sentences[code];
    return FALLBACK;
  }
  // A plain text (the start-at-login switch's failure, the bridge's own refusals) is shown as it is.
  if (typeof error === 'string') return error;
  return FALLBACK;
}
