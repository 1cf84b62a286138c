// The Dade settings as the page holds them: the shape of dade.json the
// program sends (its keys never travel), and the copy's repair on loading.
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

export interface DadeRoute {
  provider: string;
  model: string;
  imageOnly: boolean;
  quality: string;
  aspect: string;
}

export interface DadeReference {
  id: string;
  name: string;
  words: string[];
  note: string;
  images: string[];
}

export interface DadeConfig {
  keys?: Record<string, string>;
  custom: { baseUrl: string };
  sd: { url: string; steps: number; size: number; negative: string };
  text: DadeRoute;
  image: DadeRoute;
  features: {
    draw: DadeFeature;
    ask: DadeFeature;
    fact: DadeFeature;
    summary: { commandEnabled: boolean; command: string; minutes: number; prompt: string };
    comment: { enabled: boolean; minAmount: number; noApproval: boolean; toScreen: boolean; toChat: boolean; prompt: string };
    translate: { enabled: boolean; toChat: boolean; minLetters: number; prompt: string };
    donationDefault: string;
  };
  safety: {
    bannedWords: string[];
    maxQueue: number;
    maxPrompt: number;
    autoApproveMods: boolean;
    autoApproveVip: boolean;
    replyOnDeny: boolean;
    budgetStream: number;
    budgetDay: number;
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
  references: DadeReference[];
}

/** The copy as loaded: lists the file may leave out become empty lists. */
export function editable(c: DadeConfig): DadeConfig {
  c.safety = c.safety ?? ({} as DadeConfig['safety']);
  c.safety.bannedWords = c.safety.bannedWords ?? [];
  c.references = (c.references ?? []).map((r) => ({ ...r, words: r.words ?? [], images: r.images ?? [] }));
  delete c.keys;
  return c;
}
