// The dade plugin's operations, as its screen calls them; the records as
// the program sends them.
import type { Op } from '../../lib/ops';

/** One request of the log: a viewer's, a donation's, the panel's or a chat text. */
export interface DadeRequestRow {
  id: number;
  feature: 'draw' | 'ask' | 'fact' | 'comment' | 'summary' | 'helper' | 'translate' | string;
  source: 'chat' | 'reward' | 'donation' | 'panel' | 'schedule' | string;
  user: string;
  userKey: string;
  prompt: string;
  result: string;
  verdict: string;
  /** Bare file name of the picture, or empty. */
  image: string;
  provider: string;
  model: string;
  /** Roubles. */
  cost: number;
  /** The provider reported the cost itself. */
  costReal: boolean;
  status: 'generating' | 'denied' | 'failed' | 'pending' | 'shown' | 'rejected' | 'done' | string;
  error: string;
  createdAt: string;
  updatedAt: string;
}

/** A request waiting for the streamer. */
export interface DadeQueueItem {
  request: DadeRequestRow;
  verdictLabel: string;
  /** The picture as a data URL, or empty. */
  preview: string;
}

export interface DadeMoney {
  spentStream: number;
  spentDay: number;
  budgetStream: number;
  budgetDay: number;
  streamFrom: string;
  live: boolean;
}

/** One picture of the current stream's gallery. */
export interface DadeGalleryItem {
  id: number;
  user: string;
  prompt: string;
  /** "/overlay/dade/img/<name>" on the overlay server. */
  url: string;
  at: string;
  /** It can be put on screen again. */
  canShow: boolean;
}

/** One stream's pictures, or one day's outside streams. */
export interface DadeGalleryStream {
  key: string;
  streamId: number;
  title: string;
  startedAt: string;
  endedAt: string;
  live: boolean;
  images: DadeGalleryItem[];
}

export interface DadeModelInfo {
  id: string;
  name: string;
  price: string;
  imageOnly: boolean;
  imageInput: boolean;
}

export interface DadeTestResult {
  ok: boolean;
  message: string;
  cost: number;
}

export interface DadeRefSupport {
  provider: string;
  model: string;
  supported: boolean;
  verified: boolean;
  message: string;
}

/** The settings as the page edits them (dade.json without its keys). */
export interface DadeView {
  config: import('./config').DadeConfig;
  hasKey: Record<string, boolean>;
  builtin: Record<string, string>;
}

declare module '../../lib/ops' {
  interface OpTypes {
    GetDadeQueue: Op<[], DadeQueueItem[]>;
    ApproveDade: Op<[id: number]>;
    RejectDade: Op<[id: number]>;
    ShowDadeAgain: Op<[id: number]>;
    SkipDade: Op;
    GetDadeLog: Op<[limit: number], DadeRequestRow[]>;
    GetDadeMoney: Op<[], DadeMoney>;
    DadePanelRequest: Op<[feature: 'draw' | 'ask' | 'fact', prompt: string], DadeRequestRow>;
    DadeSummary: Op<[minutes: number], string>;
    DadeHelper: Op<[task: 'title' | 'post' | 'poll' | 'clip', topic: string], string>;
    GetDadeGallery: Op<[], DadeGalleryItem[]>;
    GetDadeConfig: Op<[], DadeView>;
    SaveDadeConfig: Op<[cfg: import('./config').DadeConfig]>;
    SetDadeKey: Op<[provider: string, key: string]>;
    ListDadeModels: Op<[provider: string, kind: 'text' | 'image'], DadeModelInfo[]>;
    TestDadeProvider: Op<[kind: 'text' | 'image'], DadeTestResult>;
    GetDadeArchive: Op<[], DadeGalleryStream[]>;
    OpenDadeFolder: Op;
    SaveDadeImage: Op<[id: number], string>;
    SaveDadeImages: Op<[ids: number[]], number>;
    AddDadeReferenceImage: Op<[], string>;
    GetDadeReferenceImage: Op<[name: string], string>;
    CheckDadeReferences: Op<[], DadeRefSupport>;
  }
}
