// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { failure, fakeBridge, held, ok, removeBridge } from '../testing/fakeBridge';
import { SignInGate } from './SignInGate';

const view = { signed_in: true, account: { id: 'a', email: 'a@b.c', display_name: null, confirmed: true }, server: 's', offline: false };

afterEach(() => {
  cleanup();
  removeBridge();
});

const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const type = (label: string, text: string) => fireEvent.change(field(label), { target: { value: text } });
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const submit = () => fireEvent.submit(document.querySelector('form')!);

describe('SignInGate', () => {
  it('signs in with the texts as typed and hands the session view up', async () => {
    const answer = held();
    const bridge = fakeBridge({ sign_in: answer.answer });
    const onDone = vi.fn();
    render(<SignInGate onDone={onDone} />);
    expect(document.activeElement).toBe(field('Email'));
    expect(field('Password').autocomplete).toBe('current-password');
    type('Email', 'Ada@B.c');
    type('Password', ' secret pass ');
    fireEvent.click(button('Sign in'));
    expect(button('Signing in…').disabled).toBe(true);
    expect(bridge.of('sign_in')).toHaveLength(1);
    await act(async () => answer.settle(ok(view)));
    expect(bridge.of('sign_in')[0].args).toEqual({ email: 'Ada@B.c', password: ' secret pass ' });
    expect(onDone).toHaveBeenCalledWith(view);
  });

  it('keeps the address and empties the password after a wrong password', async () => {
    fakeBridge({ sign_in: failure('wrong_credentials', 401) });
    const onDone = vi.fn();
    render(<SignInGate onDone={onDone} />);
    type('Email', 'a@b.c');
    type('Password', 'wrong one!');
    submit();
    expect((await screen.findByRole('alert')).textContent).toBe('That email and password do not match an account.');
    expect(field('Email').value).toBe('a@b.c');
    expect(field('Password').value).toBe('');
    expect(button('Sign in').disabled).toBe(false);
    expect(onDone).not.toHaveBeenCalled();
  });

  const incomplete: Array<[string, string, string]> = [
    ['an address of spaces only', '   ', 'password1234'],
    ['no password', 'a@b.c', ''],
  ];
  it.each(incomplete)('refuses %s without calling anything', (_, email, password) => {
    const bridge = fakeBridge({});
    render(<SignInGate onDone={vi.fn()} />);
    type('Email', email);
    type('Password', password);
    submit();
    expect(screen.getByRole('alert').textContent).toBe('Enter an email address and a password.');
    expect(bridge.calls).toHaveLength(0);
  });

  it('creates an account: button enabled from the tenth character, name capped at 80', async () => {
    const bridge = fakeBridge({ sign_up: ok(view) });
    const onDone = vi.fn();
    render(<SignInGate onDone={onDone} />);
    fireEvent.click(button('Create account'));
    expect(screen.getByRole('heading').textContent).toBe('Create your account');
    expect(field('Password').autocomplete).toBe('new-password');
    expect(field('Name (optional)').maxLength).toBe(80);
    expect(screen.getByText('At least 10 characters.')).toBeTruthy();
    type('Email', 'a@b.c');
    type('Name (optional)', 'Ada');
    const submitButton = () => document.querySelector('button[type=submit]') as HTMLButtonElement;
    type('Password', '123456789');
    expect(submitButton().disabled).toBe(true);
    type('Password', '1234567890');
    expect(submitButton().disabled).toBe(false);
    fireEvent.click(submitButton());
    await vi.waitFor(() => expect(onDone).toHaveBeenCalledWith(view));
    expect(bridge.of('sign_up')[0].args).toEqual({ email: 'a@b.c', password: '1234567890', displayName: 'Ada' });
  });

  it('shows a refused sign-up with its sentence', async () => {
    fakeBridge({ sign_up: failure('email_taken', 409) });
    render(<SignInGate onDone={vi.fn()} />);
    fireEvent.click(button('Create account'));
    type('Email', 'a@b.c');
    type('Password', '1234567890');
    submit();
    expect((await screen.findByRole('alert')).textContent).toBe(
      'That email address already has an account. Sign in instead, or ask for a new password.',
    );
    expect(screen.getByRole('heading').textContent).toBe('Create your account');
  });

  it('asks for a new password; the notice stays until the mode changes', async () => {
    const bridge = fakeBridge({ request_reset: ok(null) });
    render(<SignInGate onDone={vi.fn()} />);
    type('Email', 'a@b.c');
    type('Password', 'typed before');
    fireEvent.click(button('Forgot password?'));
    expect(screen.queryByLabelText('Password')).toBeNull();
    expect(field('Email').value).toBe('a@b.c');
    fireEvent.click(button('Send me a link'));
    expect(button('Asking…').disabled).toBe(true);
    expect((await screen.findByRole('status')).textContent).toMatch(/^Asked\. If that address has an account/);
    expect(bridge.of('request_reset')[0].args).toEqual({ email: 'a@b.c' });
    fireEvent.click(button('Send me a link'));
    await vi.waitFor(() => expect(button('Send me a link').disabled).toBe(false));
    expect(bridge.of('request_reset')).toHaveLength(2);
    expect(screen.getByRole('status')).toBeTruthy();

    fireEvent.click(button('Back to sign in'));
    expect(field('Password').value).toBe('');
    fireEvent.click(button('Forgot password?'));
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('keeps the mode while a request runs: the mode buttons are disabled until it ends', async () => {
    const answer = held();
    fakeBridge({ request_reset: answer.answer, sign_in: held().answer });
    render(<SignInGate onDone={vi.fn()} />);
    type('Email', 'a@b.c');
    type('Password', 'secret pass');
    fireEvent.click(button('Sign in'));
    for (const name of ['Forgot password?', 'Create account']) expect(button(name).disabled).toBe(true);
    cleanup();

    render(<SignInGate onDone={vi.fn()} />);
    fireEvent.click(button('Forgot password?'));
    type('Email', 'a@b.c');
    fireEvent.click(button('Send me a link'));
    expect(button('Back to sign in').disabled).toBe(true);
    await act(async () => answer.settle(ok(null)));
    expect(screen.getByRole('status')).toBeTruthy();
    expect(button('Back to sign in').disabled).toBe(false);
  });

  it('a failed reset request shows its sentence; an empty address calls nothing', async () => {
    const bridge = fakeBridge({ request_reset: failure('rate_limited', 429, 120000) });
    render(<SignInGate onDone={vi.fn()} />);
    fireEvent.click(button('Forgot password?'));
    submit();
    expect(screen.getByRole('alert').textContent).toBe('Enter an email address and a password.');
    expect(bridge.calls).toHaveLength(0);
    type('Email', 'a@b.c');
    submit();
    await vi.waitFor(() => expect(screen.getByRole('alert').textContent).toBe('Too many tries. Try again in 2 minutes.'));
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('changing the mode clears the error', async () => {
    fakeBridge({});
    render(<SignInGate onDone={vi.fn()} />);
    submit();
    expect(screen.getByRole('alert')).toBeTruthy();
    fireEvent.click(button('Create account'));
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
