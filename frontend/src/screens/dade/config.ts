// The Dade settings as the page holds them, and the copy's repair on
// loading: lists the file may leave out become empty lists.
import type { DadeFileConfig } from './ops';

export type { DadeFeature, DadeReference, DadeRoute } from './ops';

/** The copy being edited: its lists are always there. */
export type DadeConfig = DadeFileConfig & {
  safety: DadeFileConfig['safety'] & { bannedWords: string[] };
  references: NonNullable<DadeFileConfig['references']>;
};

/** The answer about reference photos: whether the image model takes them. */
export interface DadeRefSupport {
  provider: string;
  model: string;
  supported: boolean;
  verified: boolean;
  message: string;
}

export function editable(c: DadeFileConfig): DadeConfig {
  c.safety.bannedWords = c.safety.bannedWords ?? [];
  c.references = (c.references ?? []).map((r) => ({ ...r, words: r.words ?? [], images: r.images ?? [] }));
  return c as DadeConfig;
}
