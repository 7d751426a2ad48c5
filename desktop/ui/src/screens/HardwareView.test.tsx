// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { failure, fakeBridge, held, ok, removeBridge } from '../testing/fakeBridge';
import { HardwareView, computeClassText, flagText, reviewState, testFailureText } from './HardwareView';
import type { Hardware, Specs } from './records';

const hardware = (over: Partial<Hardware> = {}): Hardware => ({
  os: 'linux', os_version: '12', cpu: { model: 'Ryzen 9', cores: 16 }, memory_mb: 65536,
  disk_free_mb: 512000, disk_total_mb: 1024000, network_mbps: 1000,
  gpus: [{ name: 'RTX 4090', memory_mb: 24576, driver: '550.1' }], reported_at: null,
  benchmark: null, benchmarked_at: null, ...over,
});
const specs = (over: Partial<Specs> = {}, hw: Partial<Hardware> = {}): Specs => ({
  id: 'dev-1', name: 'studio-box', approval: 'approved', online: true, compute_class: 'gpu-large',
  hardware: hardware(hw), verification: { flags: [] }, ...over,
});

afterEach(() => {
  cleanup();
  removeBridge();
});

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const settle = () => act(async () => {});

/** The report's rows as label → text. */
function report(): Record<string, string> {
  const dl = document.querySelector('section.card dl')!;
  const out: Record<string, string> = {};
  const items = Array.from(dl.children);
  for (let i = 0; i < items.length; i += 2) out[items[i].textContent!] = items[i + 1].textContent!;
  return out;
}

describe('the hardware vocabularies', () => {
  it('words compute classes, review states, flags and failed tests, passing unknown words through', () => {
    expect(computeClassText('gpu-mid')).toBe('Mid graphics card (under 23 GB)');
    expect(computeClassText('gpu-huge')).toBe('gpu-huge');
    expect(reviewState('quarantined').pill).toBe('Held: hardware changed');
    expect(reviewState(null)).toEqual({
      pill: 'Unknown', className: 'pill', sentence: "corvella.app did not say where this computer's review stands.",
    });
    expect(reviewState('toString').pill).toBe('Unknown');
    expect(flagText('serial')).toBe('No serial number reported matches the one on the label.');
    expect(flagText('new_flag')).toBe('new_flag');
  });

  const tests: Array<[string | null, string | null, string]> = [
    ['no_card', null, 'The test could not run: it measures an NVIDIA graphics card, and PyTorch found none on this computer.'],
    ['no_python', 'ignored', 'The test could not run: it needs Python, and none was found on this computer.'],
    ['failed', 'out of memory', 'The test did not finish: out of memory'],
    ['failed', null, 'The test did not finish.'],
    ['failed', '', 'The test did not finish.'],
  ];
  it.each(tests)('testFailureText why %s detail %j', (why, detail, want) => {
    expect(testFailureText({ result: null, why, detail })).toBe(want);
  });
});

describe('HardwareView', () => {
  it('reads when shown, never while hidden, and shows the whole report', async () => {
    const bridge = fakeBridge({ specs: ok(specs()) });
    const { rerender } = render(<HardwareView active={false} />);
    await settle();
    expect(bridge.of('specs')).toHaveLength(0);
    expect(screen.getByText('Reading…')).toBeTruthy();
    rerender(<HardwareView active />);
    await settle();
    expect(report()).toEqual({
      Name: 'studio-box', System: 'Linux 12', Processor: 'Ryzen 9 × 16', Memory: '64 GB',
      Disk: '500 GB free of 1,000 GB', Graphics: 'RTX 4090, 24 GB, driver 550.1', 'Network link': '1000 Mbit/s',
      Class: 'Large graphics card (under 46 GB)', Reported: 'No report yet',
    });
    rerender(<HardwareView active={false} />);
    rerender(<HardwareView active />);
    await settle();
    expect(bridge.of('specs')).toHaveLength(2);
  });

  it('marks what the report lacks', async () => {
    fakeBridge({
      specs: ok(specs({ name: null, compute_class: null }, {
        os: null, cpu: { model: 'Xeon', cores: 0 }, memory_mb: null, disk_free_mb: null, disk_total_mb: 1024000,
        network_mbps: null, gpus: [{ name: null, memory_mb: null, driver: null }], reported_at: 'garbage',
      })),
    });
    render(<HardwareView active />);
    await settle();
    expect(report()).toEqual({
      Name: 'Not reported', System: 'Not reported', Processor: 'Xeon', Memory: 'Not reported', Disk: 'Not reported',
      Graphics: 'Unnamed card', 'Network link': 'Not reported', Class: 'Not reported', Reported: 'No report yet',
    });
  });

  it('says when the service does not list the computer, and shows a first failed read in its place', async () => {
    const bridge = fakeBridge({ specs: failure('agent_silent') });
    render(<HardwareView active />);
    await settle();
    expect(document.querySelector('.notice.error')!.textContent).toBe('The agent on this computer did not answer. Try again in a moment.');
    expect(screen.queryByRole('button')).toBeNull();
    bridge.answer('specs', ok(null));
    cleanup();
    const view = render(<HardwareView active />);
    await settle();
    expect(view.container.textContent).toBe('Hardwarecorvella.app does not list this computer. Pair it first, on This computer.');
  });

  it('keeps the report when a later read fails, until a read succeeds', async () => {
    const bridge = fakeBridge({ specs: ok(specs()) });
    render(<HardwareView active />);
    await settle();
    bridge.answer('specs', failure('network'));
    fireEvent.click(button('Read again'));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe(
      'Could not be read again: corvella.app could not be reached. Check the connection and try again.',
    );
    expect(report().Name).toBe('studio-box');
    bridge.answer('specs', ok(specs({ name: 'renamed' })));
    fireEvent.click(button('Read again'));
    await settle();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(report().Name).toBe('renamed');
  });

  const reviews: Array<[string | null, string, boolean]> = [
    ['pending', 'Waiting for review', false],
    ['approved', 'Approved', false],
    ['suspended', 'Suspended', false],
    ['rejected', 'Turned down', true],
    ['restricted', 'Approved with limits', true],
    ['quarantined', 'Held: hardware changed', true],
    [null, 'Unknown', false],
  ];
  it.each(reviews)('review %s: the pill and whether a new test can be asked for', async (approval, pill, retest) => {
    fakeBridge({ specs: ok(specs({ approval, verification: { flags: [{ code: 'memory', severity: null }, { code: 'odd', severity: 'low' }] } })) });
    render(<HardwareView active />);
    await settle();
    expect(screen.getByText(pill).tagName).toBe('SPAN');
    expect(screen.queryByRole('button', { name: 'Ask for a new test' }) !== null).toBe(retest);
    expect(Array.from(document.querySelectorAll('ul.plain li')).map((li) => li.textContent)).toEqual([
      'Less memory than was said.', 'odd',
    ]);
  });

  it('asks for a new test: the answer becomes the report, a refusal is a plain notice', async () => {
    const bridge = fakeBridge({ specs: ok(specs({ approval: 'rejected' })), retest: failure('retest_limit', 429) });
    render(<HardwareView active />);
    await settle();
    fireEvent.click(button('Ask for a new test'));
    await settle();
    const notice = document.querySelector('p.notice')!;
    expect(notice.textContent).toBe('A new test can be asked for three times in seven days. Try again later.');
    expect(notice.getAttribute('role')).toBeNull();

    bridge.answer('retest', ok(specs({ approval: 'pending' })));
    fireEvent.click(button('Ask for a new test'));
    await settle();
    expect(screen.getByText('Waiting for review')).toBeTruthy();
    expect(document.querySelector('p.notice')!.textContent).toBe(
      'Asked. This computer is waiting for review again, and is sent the test when it is connected.',
    );
  });

  it('runs the local test: busy labels, the figures, a test that could not run and a failed call', async () => {
    const testing = held();
    const bridge = fakeBridge({
      specs: ok(specs({ approval: 'rejected' }, { benchmark: { gpu: 'RTX 4090', fp32_tflops: 80, seconds: 'x' }, benchmarked_at: 'nope' })),
      test_computer: testing.answer,
    });
    render(<HardwareView active />);
    await settle();
    const onFile = document.querySelectorAll('section.card')[2].querySelectorAll('dl')[0];
    expect(onFile.textContent).toBe('CardRTX 4090Single precision80 TFLOPS');
    expect(screen.queryByText(/^Measured/)).toBeNull();

    fireEvent.click(button('Test this computer now'));
    await settle();
    expect(button('Testing… up to a minute').disabled).toBe(true);
    expect(button('Read again').disabled).toBe(true);
    expect(button('Ask for a new test').disabled).toBe(true);
    await act(async () =>
      testing.settle(ok({ result: { gpu: 'RTX 4090', fp32_tflops: 35.2, fp16_tflops: null, memory_total_mb: 24576, filled_mb: 512, seconds: 4.1 }, why: null, detail: null })),
    );
    const here = document.querySelectorAll('section.card')[2].querySelectorAll('dl')[1];
    expect(here.textContent).toBe('CardRTX 4090Single precision35.2 TFLOPSCard memory24 GBMemory it filled0.5 GBTook4.1 seconds');

    bridge.answer('test_computer', ok({ result: null, why: 'no_torch', detail: null }));
    fireEvent.click(button('Test this computer now'));
    await settle();
    expect(document.querySelectorAll('section.card')[2].querySelectorAll('dl')).toHaveLength(1);
    expect(screen.getByText("The test could not run: it needs PyTorch, and this computer's Python does not have it.")).toBeTruthy();

    bridge.answer('test_computer', failure('no_agent'));
    fireEvent.click(button('Test this computer now'));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe(
      'Could not be read again: The agent program is missing from this installation. Install Corvella again.',
    );
  });

  it('shows no figures on file for a benchmark that is no object', async () => {
    fakeBridge({ specs: ok(specs({}, { benchmark: 'fast' })) });
    render(<HardwareView active />);
    await settle();
    expect(screen.getByText('No test on file yet.')).toBeTruthy();
  });
});
