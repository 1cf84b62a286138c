// Props a test changes after mounting, as a parent's state would.
export function reactive<T extends Record<string, any>>(init: T): T {
  const s = $state(init);
  return s;
}
