// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { BLOCK_CHARS, BLOCK_CLASS, StreamedText, textBlocks } from './streamedText';

/** A stream into a fresh element whose frames the test draws by hand. */
function stream() {
  const frames: Array<() => void> = [];
  let writes = 0;
  const text = new StreamedText((work) => frames.push(work), () => writes++);
  const target = document.createElement('div');
  text.attach(target);
  const blocks = () => [...target.children].map((b) => b.textContent);
  return {
    text,
    target,
    blocks,
    frames,
    writes: () => writes,
    draw: () => frames.splice(0).forEach((work) => work()),
  };
}

// A long text with lines of varied lengths, and one line longer than the most a block holds.
const line = (i: number) => `${'x'.repeat((i * 7919) % 3000)}${i}\n`;
const long = Array.from({ length: 300 }, (_, i) => line(i)).join('') + 'y'.repeat(BLOCK_CHARS * 5) + '\nend';

describe('StreamedText', () => {
  it('writes the pieces of a frame once, as one new text node, leaving what is shown untouched', () => {
    const s = stream();
    s.text.add('Hel');
    s.text.add('lo');
    expect(s.frames).toHaveLength(1);
    expect(s.target.textContent).toBe('');
    s.draw();
    expect(s.writes()).toBe(1);
    const first = s.target.firstElementChild!.firstChild;
    s.text.add(' there');
    s.text.add('!');
    s.draw();
    expect(s.writes()).toBe(2);
    expect(s.target.textContent).toBe('Hello there!');
    const nodes = [...s.target.firstElementChild!.childNodes];
    expect(nodes.map((n) => n.textContent)).toEqual(['Hello', ' there!']);
    expect(nodes[0]).toBe(first);
    // A frame with nothing new writes nothing.
    s.draw();
    expect(s.writes()).toBe(2);
  });

  it.each([
    ['one piece', [long.length]],
    ['small pieces', [1, 17, 4096, 5]],
    ['pieces of a block', [BLOCK_CHARS, BLOCK_CHARS * 4 + 3]],
  ])('cuts a long text into the same bounded blocks whatever its pieces (%s)', (_, sizes) => {
    const s = stream();
    for (let at = 0, i = 0; at < long.length; i++) {
      const size = sizes[i % sizes.length];
      s.text.add(long.slice(at, at + size));
      at += size;
      if (i % 3 === 0) s.draw();
    }
    s.draw();
    const want = textBlocks(long);
    expect(want.join('')).toBe(long);
    expect(want.length).toBeGreaterThan(4);
    expect(want.every((b) => b.length <= BLOCK_CHARS * 4)).toBe(true);
    // Every block but those cut at the most a block holds ends a line.
    expect(want.slice(0, -1).every((b) => b.endsWith('\n') || b.length === BLOCK_CHARS * 4)).toBe(true);
    expect(s.blocks()).toEqual(want);
    expect([...s.target.children].every((b) => b.className === BLOCK_CLASS)).toBe(true);
    expect(s.text.finish()).toBe(long);
  });

  it('gives the whole text when finished and writes nothing after', () => {
    const s = stream();
    s.text.add('a');
    s.text.add('b');
    expect(s.text.finish()).toBe('ab');
    s.text.add('c');
    s.draw();
    expect(s.target.textContent).toBe('');
    expect(s.text.finish()).toBe('ab');
  });

  it('shows everything again in an element attached later', () => {
    const s = stream();
    s.text.add('first ');
    s.draw();
    s.text.attach(null);
    s.text.add('second');
    const again = document.createElement('div');
    s.text.attach(again);
    s.draw();
    expect(again.textContent).toBe('first second');
  });

  it('keeps a short text in one block', () => {
    expect(textBlocks('short\ntext')).toEqual(['short\ntext']);
    expect(textBlocks('')).toEqual([]);
  });
});
