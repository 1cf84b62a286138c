// The donation features' operations, as their screens call them: the intake
// (the services' keys and the test donation), the alerts plugin (alerts,
// goal, Twitch event alerts) and the statistics.
import type { Op } from '../../lib/ops';
import { decodeResults } from '../../lib/ops';
import { DonationSettings, OAuthPending } from '../../lib/models';
import type { DonateConfig, LookField } from './donate';
import type { StatsConfig, Widget } from './stats';

/** An alert as the overlay page draws it (the sample the screen previews). */
export interface AlertSample {
  id: string;
  user: string;
  message: string;
  amount: number;
  currency: string;
  amountText: string;
  sum: string;
  symbol: string;
  provider: string;
  test?: boolean;
  voice?: string;
  tier?: string;
  look?: Record<string, unknown>;
  kind?: string;
}

export interface GoalDesign {
  id: string;
  name: string;
  width: number;
  height: number;
  builtin: boolean;
}

export interface GoalState {
  source: string;
  title: string;
  current: number;
  target: number;
  currency: string;
  error: string;
}

/** A goal design's fields and their values. */
export interface GoalLook {
  fields: LookField[];
  groups: string[];
  values: Record<string, unknown>;
}

/** One stored donation. */
export interface DonationRow {
  id: string;
  provider: string;
  user: string;
  userKey: string;
  message: string;
  amount: number;
  currency: string;
  amountMain: number;
  createdAt: string;
  receivedAt: string;
  missed: boolean;
  excluded: boolean;
  source: string;
  recordOnly: boolean;
}

export interface DonationQuery {
  period: string;
  search: string;
  offset: number;
  limit: number;
}

export interface DonationPage {
  items: DonationRow[];
  total: number;
}

/** A donation typed in by the streamer (at: RFC 3339, "" for now). */
export interface ManualDonation {
  id?: string;
  user: string;
  amount: number;
  currency: string;
  message: string;
  at: string;
  recordOnly: boolean;
  excluded: boolean;
}

/** A stream as the statistics know it (times RFC 3339, year 1 for none). */
export interface StreamRow {
  id: number;
  startedAt: string;
  endedAt: string;
  lastSeenAt: string;
  source: string;
  title: string;
}

/** A donor of a period, by place. */
export interface Donor {
  place: number;
  name: string;
  key: string;
  amount: number;
  count: number;
  lastAt: string;
}

/** One donation as the statistics show it. */
export interface DonationView {
  id: string;
  name: string;
  message: string;
  amount: number;
  original: number;
  currency: string;
  provider: string;
  at: string;
  manual: boolean;
}

export interface PeriodStats {
  period: string;
  label: string;
  range: { from: string; to: string };
  streamId: number;
  live: boolean;
  total: number;
  count: number;
  donors: Donor[];
  biggest: DonationView | null;
}

export interface StatsOverview {
  stats: PeriodStats;
  days: { day: string; total: number; count: number }[];
  providers: { provider: string; label: string; total: number; count: number }[];
  stored: number;
}

/** A stream's figures and the chat line of its summary. */
export interface StreamSummary {
  stream: StreamRow;
  total: number;
  count: number;
  top: Donor[];
  biggest: DonationView | null;
  donors: string[];
  text: string;
}

/** What a statistics widget shows, as its overlay page draws it. */
export interface WidgetData {
  id: string;
  name: string;
  type: string;
  design: string;
  look: Record<string, unknown>;
  slideSec: number;
  slides: Record<string, unknown>[] | null;
}

export interface DonationHistoryStatus {
  providers: string[];
  labels: string[];
  importing: boolean;
}

declare module '../../lib/ops' {
  interface OpTypes {
    GetDonationSettings: Op<[], DonationSettings>;
    SetDonationProviderEnabled: Op<[provider: string, on: boolean]>;
    ConnectDonationToken: Op<[provider: string, token: string]>;
    DisconnectDonationProvider: Op<[provider: string]>;
    SendTestDonation: Op<[user: string, amount: number, message: string]>;
    SetDonationAlertsClientID: Op<[id: string]>;
    StartDonationAlertsOAuth: Op<[], OAuthPending>;

    GetDonateConfig: Op<[], DonateConfig>;
    SaveDonateConfig: Op<[cfg: DonateConfig]>;
    ImportDonateMedia: Op<[kind: string], string>;
    PreviewDonationAlert: Op<[user: string, amount: number, message: string]>;
    SampleDonationAlert: Op<[user: string, amount: number, message: string], AlertSample>;
    GetGoalDesigns: Op<[], GoalDesign[]>;
    ImportGoalDesign: Op<[], GoalDesign>;
    ImportGoalDesignFolder: Op<[], GoalDesign>;
    RemoveGoalDesign: Op<[id: string]>;
    GetGoalLook: Op<[id: string], GoalLook>;
    SetGoalLookField: Op<[id: string, key: string, value: string]>;
    ResetGoalLook: Op<[id: string]>;
    SetGoalCollected: Op<[amount: number]>;
    GetGoalState: Op<[], GoalState>;
    SampleTwitchEventAlert: Op<[kind: string], AlertSample>;
    PreviewTwitchEventAlert: Op<[kind: string]>;
    GetTwitchEventsStatus: Op<[], string>;

    GetDonateStatsConfig: Op<[], StatsConfig>;
    SaveDonateStatsConfig: Op<[cfg: StatsConfig]>;
    GetDonateStatsOverview: Op<[period: string], StatsOverview>;
    QueryStoredDonations: Op<[q: DonationQuery], DonationPage>;
    SaveManualDonation: Op<[m: ManualDonation], DonationRow>;
    SetDonationExcluded: Op<[id: string, excluded: boolean]>;
    DeleteManualDonation: Op<[id: string]>;
    SetDonorHidden: Op<[name: string, hidden: boolean]>;
    MergeDonors: Op<[names: string[], shown: string]>;
    UnmergeDonor: Op<[name: string]>;
    GetDonationHistoryStatus: Op<[], DonationHistoryStatus>;
    ImportDonationHistory: Op<[days: number]>;
    ExportDonationsCSV: Op<[period: string], string>;
    GetStreamSummary: Op<[id: number], StreamSummary>;
    ListStreams: Op<[limit: number], StreamRow[]>;
    StartStreamManually: Op<[], StreamRow>;
    EndStreamManually: Op;
    GetDonateWidgetData: Op<[w: Widget], WidgetData>;
  }
}

const rec = (v: unknown) => (v && typeof v === 'object' ? (v as Record<string, unknown>) : null);
const text = (v: unknown) => (typeof v === 'string' ? v : '');
decodeResults({
  GetDonationSettings: (v) => new DonationSettings(rec(v)),
  StartDonationAlertsOAuth: (v) => new OAuthPending(rec(v)),
  ImportDonateMedia: text,
  ExportDonationsCSV: text,
  ListStreams: (v) => (Array.isArray(v) ? v : []),
});
