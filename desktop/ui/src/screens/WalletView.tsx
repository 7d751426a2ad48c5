export function WalletView(_: { active: boolean }) {
  return null;
}
