// A text that arrives in pieces (a streamed answer) shown as it grows, at a cost per piece that
// follows the piece's size, never the size of the text so far: pieces are gathered and written at
// most once per animation frame, each write appends one new text node, and the text is cut into
// blocks of bounded size so that laying out the newest part never lays out the whole text again.
// The whole text is joined only once, when it is finished.

/** Runs `work` before the next frame is drawn. */
export type FrameScheduler = (work: () => void) => void;

export const nextFrame: FrameScheduler = (work) => {
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => work());
  else setTimeout(work, 16);
};

/** A block closes at the first line break once it holds this many characters, and at four times as many in any case. */
export const BLOCK_CHARS = 32 * 1024;
const BLOCK_MOST = BLOCK_CHARS * 4;

export const BLOCK_CLASS = 'said-part';

/**
 * How much of `text` from `from` goes into a block that already holds `held` characters, and whether
 * the block closes there. The cuts depend only on the text, never on how it was split into pieces.
 */
function blockCut(held: number, text: string, from: number): { end: number; closes: boolean } {
  const most = from + BLOCK_MOST - held;
  const start = Math.max(from, from + BLOCK_CHARS - held - 1);
  const found = start < most ? text.slice(start, most).indexOf('\n') : -1;
  if (found !== -1) return { end: start + found + 1, closes: true };
  if (most <= text.length) return { end: most, closes: true };
  return { end: text.length, closes: false };
}

/** The text cut into the blocks it is shown in (the same cuts as its stream makes). */
export function textBlocks(text: string): string[] {
  const blocks: string[] = [];
  for (let from = 0; from < text.length; ) {
    const { end } = blockCut(0, text, from);
    blocks.push(text.slice(from, end));
    from = end;
  }
  return blocks;
}

export class StreamedText {
  private readonly chunks: string[] = [];
  private pending: string[] = [];
  private scheduled = false;
  private joined: string | null = null;
  private target: HTMLElement | null = null;
  private block: HTMLElement | null = null;
  private held = 0;

  /** `onWrite` runs after each write into the page (e.g. to keep the newest text in view). */
  constructor(
    private readonly schedule: FrameScheduler,
    private readonly onWrite: () => void = () => {},
  ) {}

  /** True once any piece arrived. */
  get started(): boolean {
    return this.chunks.length > 0;
  }

  add(piece: string): void {
    if (this.joined !== null || piece === '') return;
    this.chunks.push(piece);
    this.pending.push(piece);
    this.ask();
  }

  /** The element the text is written into (its children belong to this object), or none. */
  attach(target: HTMLElement | null): void {
    if (target === this.target) return;
    this.target = target;
    this.block = null;
    this.held = 0;
    if (target) {
      // A new element shows everything again.
      target.replaceChildren();
      this.pending = [...this.chunks];
      this.ask();
    }
  }

  /** Ends the text: nothing more is written, and the whole text is given. */
  finish(): string {
    if (this.joined === null) {
      this.joined = this.chunks.join('');
      this.pending = [];
    }
    return this.joined;
  }

  private ask(): void {
    if (this.scheduled || this.target === null || this.pending.length === 0) return;
    this.scheduled = true;
    this.schedule(() => {
      this.scheduled = false;
      this.write();
    });
  }

  private write(): void {
    const target = this.target;
    if (target === null || this.pending.length === 0 || this.joined !== null) return;
    const text = this.pending.length === 1 ? this.pending[0] : this.pending.join('');
    this.pending = [];
    const doc = target.ownerDocument;
    let from = 0;
    while (from < text.length) {
      if (this.block === null) {
        this.block = doc.createElement('span');
        this.block.className = BLOCK_CLASS;
        this.held = 0;
        target.appendChild(this.block);
      }
      const { end, closes } = blockCut(this.held, text, from);
      this.block.appendChild(doc.createTextNode(from === 0 && end === text.length ? text : text.slice(from, end)));
      this.held += end - from;
      from = end;
      if (closes) this.block = null;
    }
    this.onWrite();
  }
}
