// The achievements plugin's operations, as its screen calls them.
import type { Op } from '../../lib/ops';
import { decodeResults } from '../../lib/ops';
import {
  readCloudStatus,
  readCollection,
  readConfig,
  readIcon,
  readMetric,
  readOverview,
  readProfile,
  readRecount,
  readViewerRow,
  type CloudStatus,
  type Collection,
  type FileConfig,
  type Icon,
  type Metric,
  type Overview,
  type Profile,
  type RecountResult,
  type ViewerRow,
} from './achievements';

declare module '../../lib/ops' {
  interface OpTypes {
    GetAchievementsConfig: Op<[], FileConfig>;
    SaveAchievementsConfig: Op<[cfg: FileConfig]>;
    GetAchievementMetrics: Op<[], Metric[]>;
    GetAchievementIcons: Op<[], string[]>;
    GetAchievementCollections: Op<[], Collection[]>;
    GetAchievementsOverview: Op<[], Overview>;
    SearchAchievementViewers: Op<[text: string], ViewerRow[]>;
    GetAchievementProfile: Op<[subject: string], Profile>;
    GetStreamerAchievementProfile: Op<[], Profile>;
    RecountAchievements: Op<[], RecountResult>;
    TestAchievementPopup: Op<[achievementId: string]>;
    ImportAchievementIcon: Op<[], Icon>;
    GetAchievementsSiteVisible: Op<[], boolean>;
    SetAchievementsSiteVisible: Op<[visible: boolean]>;
    GetAchievementsCloudStatus: Op<[], CloudStatus>;
    SyncAchievementsCloud: Op<[], CloudStatus>;
  }
}

const list =
  <T>(make: (x: unknown) => T) =>
  (v: unknown) =>
    Array.isArray(v) ? v.map(make) : [];

decodeResults({
  GetAchievementsConfig: readConfig,
  GetAchievementMetrics: list(readMetric),
  GetAchievementIcons: list((x) => (typeof x === 'string' ? x : '')),
  GetAchievementCollections: list(readCollection),
  GetAchievementsOverview: readOverview,
  SearchAchievementViewers: list(readViewerRow),
  GetAchievementProfile: readProfile,
  GetStreamerAchievementProfile: readProfile,
  RecountAchievements: readRecount,
  ImportAchievementIcon: readIcon,
  GetAchievementsCloudStatus: readCloudStatus,
  SyncAchievementsCloud: readCloudStatus,
});
