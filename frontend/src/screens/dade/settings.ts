// What the settings tabs get from the page frame: the copy being edited and
// its saving.
import type { DadeConfig } from './config';

export interface Settings {
  readonly cfg: DadeConfig | null;
  readonly hasKey: Record<string, boolean>;
  readonly builtin: Record<string, string>;
  /** now: a switch, choice or list change (saved at once); else typing (after 600 ms). */
  edit(now: boolean): void;
  /** Settles once every edit so far is saved. */
  settle(): Promise<void>;
  /** Learns again which keys are saved. */
  reloadKeys(): Promise<void>;
}
