// The announcements' delivery operations, the Twitch schedule sync and the
// gateway bots' social links, as the Schedule screen calls them; the records as the program
// sends them.
import type { Op } from '../../lib/ops';
import type { AnnounceView, Message } from './schedule';

/** One delivery attempt of a post to one target, newest first in the log. */
export interface AnnounceLogEntry {
  at: string;
  message: string;
  target: string;
  ok: boolean;
  error?: string;
}

/** A chat linked to the gateway service's bots. */
export interface SocialLink {
  id: number;
  kind: 'telegram' | 'discord' | string;
  chatId: string;
  title: string;
  boundAt: string;
}

export interface SocialStatus {
  links: SocialLink[];
  telegramEnabled: boolean;
  telegramBot: string;
  discordEnabled: boolean;
}

/** The code to send to the gateway's Telegram bot to link a chat. */
export interface TelegramCode {
  code: string;
  bot: string;
  expiresAt: string;
}

export interface DiscordChannel {
  id: string;
  name: string;
}

/** A design of the schedule picture: built in, or an imported package (width and height 0: the picture's own size). */
export interface ScheduleDesign {
  id: string;
  name: string;
  builtin: boolean;
  width: number;
  height: number;
}

/** A segment on Twitch that the sync made and still owns. */
export interface RemoteSegment {
  id: string;
  hash: string;
}

/** The last Twitch schedule sync, as "schedule:twitch" also sends it. */
export interface TwitchSyncState {
  segments: Record<string, RemoteSegment>;
  cancelled: Record<string, string>;
  lastSync: string;
  lastError: string;
  notice: string;
}

/** A message's post as it would go out now; nothing is sent or stored. */
export interface MessagePreview {
  text: string;
  /** A picture address or a data address; empty when the post has no picture. */
  image: string;
  /** Hints for the streamer, joined by spaces; empty when none. */
  note: string;
}

declare module '../../lib/ops' {
  interface OpTypes {
    GetAnnounceConfig: Op<[], AnnounceView>;
    SaveAnnounceConfig: Op<[config: AnnounceView]>;
    ClearAnnounceSecret: Op<[targetId: string]>;
    TestAnnounceTarget: Op<[targetId: string]>;
    SendAnnounceNow: Op<[messageId: string]>;
    GetAnnounceLog: Op<[], AnnounceLogEntry[]>;
    SyncScheduleTwitch: Op<[], TwitchSyncState>;
    GetScheduleTwitchState: Op<[], TwitchSyncState>;
    SearchTwitchCategories: Op<[text: string], string[]>;
    GetSocialStatus: Op<[], SocialStatus>;
    StartTelegramLink: Op<[], TelegramCode>;
    StartDiscordLink: Op<[], string>;
    GetDiscordChannels: Op<[linkId: number], DiscordChannel[]>;
    RemoveSocialLink: Op<[linkId: number]>;
    GetScheduleDesigns: Op<[], ScheduleDesign[]>;
    /** An empty id: the dialog was cancelled. */
    ImportScheduleDesign: Op<[kind: 'zip' | 'folder'], ScheduleDesign>;
    RemoveScheduleDesign: Op<[id: string]>;
    GetScheduleWeekHTML: Op<[offset: number], string>;
    /** The week's picture as standard Base64 PNG. */
    RenderScheduleWeek: Op<[offset: number], string>;
    /** The stored file name in the schedule assets folder; "" when the dialog was cancelled. */
    ImportScheduleBackground: Op<[], string>;
    /** A new background drawn from the picture's prompt: its stored file name. */
    GenerateScheduleBackground: Op<[], string>;
    PublishScheduleNow: Op<[]>;
    /** The stored file name in the schedule assets folder; "" when the dialog was cancelled. */
    ImportAnnouncePicture: Op<[], string>;
    PreviewAnnounceMessage: Op<[message: Message], MessagePreview>;
    /** Draws one sample for a "dade" message and answers its preview. */
    DrawAnnounceSample: Op<[message: Message], MessagePreview>;
  }
}
