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

/** One route of texts or pictures. */
export interface DadeRoute {
  provider: 'openrouter' | 'openai' | 'anthropic' | 'gemini' | 'custom' | 'sd' | string;
  model: string;
  imageOnly: boolean;
  quality: string;
  aspect: string;
}

/** A viewer-facing feature: a chat command, a reward, a donation. */
export interface DadeFeature {
  enabled: boolean;
  command: string;
  role: string;
  cooldownSec: number;
  noApproval: boolean;
  rewardEnabled: boolean;
  rewardId: string;
  rewardTitle: string;
  donationEnabled: boolean;
  donationMin: number;
  prompt: string;
  toChat: boolean;
  toScreen: boolean;
  voice: boolean;
}

export interface DadeReference {
  id: string;
  name: string;
  words: string[];
  note: string;
  /** Photo file names. */
  images: string[];
}

/** dade.json as the page edits it; the keys always come blank. */
export interface DadeFileConfig {
  keys: { openrouter: string; openai: string; anthropic: string; gemini: string; custom: string };
  custom: { baseUrl: string };
  sd: { url: string; steps: number; size: number; negative: string };
  text: DadeRoute;
  image: DadeRoute;
  features: {
    draw: DadeFeature;
    ask: DadeFeature;
    fact: DadeFeature;
    summary: { commandEnabled: boolean; command: string; minutes: number; toChat: boolean; prompt: string };
    comment: {
      enabled: boolean;
      minAmount: number;
      noApproval: boolean;
      toScreen: boolean;
      toChat: boolean;
      prompt: string;
    };
    translate: { enabled: boolean; toChat: boolean; minLetters: number; prompt: string };
    donationDefault: string;
  };
  safety: {
    bannedWords: string[] | null;
    maxQueue: number;
    maxPrompt: number;
    budgetStream: number;
    budgetDay: number;
    autoApproveMods: boolean;
    autoApproveVip: boolean;
    replyOnDeny: boolean;
  };
  prices: { text: number; image: number; sdImage: number; usdRate: number };
  look: {
    position: string;
    durationSec: number;
    textColor: string;
    accentColor: string;
    cardColor: string;
    fontFamily: string;
    fontSize: number;
    imageHeight: number;
    showCaption: boolean;
    sound: boolean;
    volume: number;
    soundName: string;
  };
  references: DadeReference[] | null;
}

/** What GetDadeConfig gives: the settings, which keys are set, the built-in prompts. */
export interface DadeView {
  config: DadeFileConfig;
  hasKey: Record<string, boolean>;
  builtin: Record<string, string>;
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
  /** Roubles. */
  cost: number;
}

/** One group of the archive: a stream ("s<id>") or a day ("d<yyyy-mm-dd>"). */
export interface DadeGalleryStream {
  key: string;
  /** 0 for a day. */
  streamId: number;
  title: string;
  startedAt: string;
  /** "0001-01-01T00:00:00Z" while the stream has no end, and for a day. */
  endedAt: string;
  live: boolean;
  images: DadeGalleryItem[];
}

/** Whether the chosen image model takes reference photos. */
export interface DadeRefSupport {
  provider: string;
  model: string;
  supported: boolean;
  /** From the provider's own model description, or certain. */
  verified: boolean;
  message: string;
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
    SaveDadeConfig: Op<[config: DadeFileConfig]>;
    /** An empty key deletes it. */
    SetDadeKey: Op<[provider: string, key: string]>;
    ListDadeModels: Op<[provider: string, kind: 'text' | 'image'], DadeModelInfo[]>;
    TestDadeProvider: Op<[kind: 'text' | 'image'], DadeTestResult>;
    GetDadeArchive: Op<[], DadeGalleryStream[]>;
    OpenDadeFolder: Op;
    /** The chosen path; "" when the dialog was closed. */
    SaveDadeImage: Op<[id: number], string>;
    /** How many were copied; 0 when the dialog was closed. */
    SaveDadeImages: Op<[ids: number[]], number>;
    /** A reference photo as a data URL. */
    GetDadeReferenceImage: Op<[name: string], string>;
    /** The new photo's file name; "" when the dialog was closed. */
    AddDadeReferenceImage: Op<[], string>;
    CheckDadeReferences: Op<[], DadeRefSupport>;
  }
}
