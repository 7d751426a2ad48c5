export function FreeChatView(_: { active: boolean }) {
  return null;
}
