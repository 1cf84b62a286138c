// The chat plugin's operations, as its screens call them.
import type { Op } from '../../lib/ops';
import { decodeResults } from '../../lib/ops';
import { ChatState } from '../../lib/models';
import type { RewardForm } from '../../lib/rewardform';
import type { Reward, RewardUse } from '../../lib/rewards.svelte';
import type { ChatConfig, OverlayStyle } from './chat';

/** A chat line as the history keeps it. */
export interface ChatMessageRow {
  id: number;
  twitchMsgId: string;
  user: string;
  userId: string;
  text: string;
  color: string;
  badgesJson: string;
  createdAt: string;
}

/** A stream event as the history keeps it (payload: its JSON text). */
export interface ChatEventRow {
  id: number;
  kind: string;
  payload: string;
  createdAt: string;
}

export interface ChatHistoryQuery {
  beforeId: number;
  search: string;
  author: string;
  from: string;
  to: string;
  events: boolean;
}

export interface ChatHistoryPage {
  messages: ChatMessageRow[];
  events: ChatEventRow[];
  nextCursor: number;
  hasMore: boolean;
}

/** A spoken test line: the clip's address and its volume. */
export interface TTSItem {
  id: string;
  user: string;
  text: string;
  voice: string;
  volume: number;
}

/** A kind of stream event the chat can answer. */
export interface ChatEventKind {
  id: string;
  label: string;
}

/** The chat's moderation modes. */
export interface ChatModeSettings {
  emoteMode: boolean;
  followerMode: boolean;
  slowMode: boolean;
  slowModeWait: number;
  subscriberMode: boolean;
  uniqueChatMode: boolean;
}

declare module '../../lib/ops' {
  interface OpTypes {
    GetChatState: Op<[], ChatState>;
    GrantBotModerator: Op;
    TestChatTTS: Op<[user: string, text: string, send: boolean], TTSItem>;
    SkipChatTTS: Op;
    GetChatConfig: Op<[], ChatConfig>;
    SaveChatConfig: Op<[cfg: ChatConfig]>;
    GetChatEventKinds: Op<[], ChatEventKind[]>;
    GetChatOverlayStyles: Op<[], OverlayStyle[]>;
    ImportChatOverlay: Op<[], OverlayStyle>;
    ImportChatOverlayFolder: Op<[], OverlayStyle>;
    RemoveChatOverlay: Op<[id: string]>;
    GetChatHistory: Op<[limit: number], ChatMessageRow[]>;
    GetChatEventHistory: Op<[limit: number], ChatEventRow[]>;
    QueryChatHistory: Op<[q: ChatHistoryQuery], ChatHistoryPage>;
    ExportChatHistory: Op<[], string>;
    BanChatUser: Op<[login: string, duration: number, reason: string]>;
    UnbanChatUser: Op<[login: string]>;
    DeleteChatMessage: Op<[id: string]>;
    UpdateChatSettings: Op<[s: ChatModeSettings]>;
    GetTwitchRewards: Op<[], Reward[]>;
    CreateTwitchReward: Op<[r: RewardForm], Reward>;
    UpdateTwitchReward: Op<[r: RewardForm], Reward>;
    DeleteTwitchReward: Op<[id: string]>;
    GetTwitchRewardUses: Op<[], RewardUse[]>;
  }
}

const list = (v: unknown) => (Array.isArray(v) ? v : []);
decodeResults({
  GetChatState: (v) => new ChatState(v && typeof v === 'object' ? (v as Record<string, unknown>) : null),
  GetChatEventKinds: list,
  GetChatOverlayStyles: list,
  GetChatHistory: list,
  GetChatEventHistory: list,
  ExportChatHistory: (v) => (typeof v === 'string' ? v : ''),
  GetTwitchRewards: list,
  GetTwitchRewardUses: list,
});
