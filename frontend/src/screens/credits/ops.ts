// The credits plugin's operations, as its page calls them.
import type { Op } from '../../lib/ops';
import { decodeResults } from '../../lib/ops';
import type { CreditsAsset, CreditsConfig, Credits, SectionKind } from './credits';
import { withLists } from './credits';

declare module '../../lib/ops' {
  interface OpTypes {
    GetCreditsConfig: Op<[], CreditsConfig>;
    SaveCreditsConfig: Op<[cfg: CreditsConfig]>;
    GetCreditsSectionKinds: Op<[], SectionKind[]>;
    GetCreditsPreview: Op<[streamId: number], Credits>;
    SetCreditsExcluded: Op<[name: string, excluded: boolean]>;
    PlayCredits: Op<[streamId: number]>;
    StopCredits: Op;
    ImportCreditsAsset: Op<[kind: 'background' | 'music'], CreditsAsset>;
    SaveImageFile: Op<[defaultName: string, image: string], string>;
  }
}

decodeResults({
  GetCreditsConfig: withLists,
  GetCreditsSectionKinds: (v) => (Array.isArray(v) ? (v as SectionKind[]) : []),
  SaveImageFile: (v) => (typeof v === 'string' ? v : ''),
});
