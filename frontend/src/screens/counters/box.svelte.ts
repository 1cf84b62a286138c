// The operations of a value or timer box: one at a time, each after the
// pending saves, its failure shown in the box.
import { errorText } from '../../lib/bridge';

export class BoxOps {
  busy = $state(false);
  error = $state('');

  constructor(private readonly settle: () => Promise<void>) {}

  /** Runs op and hands its result to take; false when it failed. */
  async run<T>(op: () => Promise<T>, take: (v: T) => void): Promise<boolean> {
    this.busy = true;
    this.error = '';
    try {
      await this.settle();
      take(await op());
      return true;
    } catch (err) {
      this.error = errorText(err);
      return false;
    } finally {
      this.busy = false;
    }
  }

  /** A typed entry: read() gives what to send or null, which shows the hint and sends nothing. */
  async typed<N, T>(entry: string, read: (t: string) => N | null, hint: string, op: (n: N) => Promise<T>, take: (v: T) => void) {
    if (!entry.trim()) return false;
    const n = read(entry);
    if (n === null) {
      this.error = hint;
      return false;
    }
    return this.run(() => op(n), take);
  }
}
