// The quote book's operations, as its screen calls them; the records as the
// program sends them.
import type { Op } from '../../lib/ops';

/** How one show looks. */
export interface Presentation {
  visual: string;
  audio: string;
  layout: 'top' | 'bottom' | 'background' | string;
  durationSec: number;
  videoVolume: number;
  audioVolume: number;
  fontSize: number;
}

/** A quote's own changes to the channel's look: only the keys it sets. */
export type LookOverride = Partial<Presentation>;

export interface RewardBinding {
  id: string;
  rewardId: string;
  title: string;
  action: 'addQuote' | 'randomQuote' | 'media' | string;
  textMode: 'fixed' | 'viewer' | string;
  text: string;
  look: Presentation;
}

export interface ChannelConfig {
  channel: string;
  autoApprove: boolean;
  commandEnabled: boolean;
  command: string;
  look: Presentation;
  rewards: RewardBinding[];
}

export interface Quote {
  id: string;
  text: string;
  author: string;
  submittedBy: string;
  userId: string;
  source: 'chat' | 'reward' | 'panel' | string;
  status: 'pending' | 'approved' | 'rejected' | string;
  createdAt: string;
  look: LookOverride;
}

export interface PlaybackJob {
  id: string;
  text: string;
  author: string;
  user: string;
  quoteId: string;
  look: Presentation;
  status: 'queued' | 'playing' | 'played' | 'error' | 'skipped' | string;
  error: string;
  createdAt: string;
  redemptionId: string;
  attempt: string;
}

export interface QueueState {
  paused: boolean;
  jobs: PlaybackJob[];
  error: string;
}

export interface MediaAsset {
  url: string;
  name: string;
  kind: 'image' | 'video' | 'audio' | string;
}

declare module '../../lib/ops' {
  interface OpTypes {
    GetZarerivaConfig: Op<[], ChannelConfig>;
    SaveZarerivaConfig: Op<[cfg: ChannelConfig]>;
    GetZarerivaQuotes: Op<[], Quote[]>;
    SaveZarerivaQuote: Op<[quote: Quote], Quote>;
    DeleteZarerivaQuote: Op<[id: string]>;
    GetZarerivaQueue: Op<[], QueueState>;
    PauseZarerivaQueue: Op<[paused: boolean]>;
    SkipZarerivaJob: Op<[id: string]>;
    RepeatZarerivaJob: Op<[id: string]>;
    SampleZareriva: Op<[binding: RewardBinding, text: string], PlaybackJob>;
    ImportZarerivaMedia: Op<[slot: 'visual' | 'audio'], string>;
    GetZarerivaMedia: Op<[], MediaAsset[]>;
  }
}
