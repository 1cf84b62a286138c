// The card game's operations, as its screens call them.
import type { Op } from '../../lib/ops';
import { decodeResults } from '../../lib/ops';
import type { AssetMigrationResult, Collection, FileConfig, MotionPresets, StyleSpec } from './config';
import type { CloudStatus, Collector, HistoryEntry, SpinResult, Stats, UserCollection } from './gacha';

declare module '../../lib/ops' {
  interface OpTypes {
    SpinGacha: Op<[collection: string, userId: string, count: number], SpinResult>;
    GetGachaConfig: Op<[], FileConfig>;
    SaveGachaConfig: Op<[cfg: FileConfig]>;
    GetGachaCollections: Op<[], Collection[]>;
    GetGachaStyles: Op<[], StyleSpec[]>;
    GetGachaMotions: Op<[], MotionPresets>;
    GetGachaHistory: Op<[userId: string], HistoryEntry[]>;
    GetGachaStats: Op<[userId: string], Stats>;
    GetGachaUserStats: Op<[], Stats[]>;
    ExportGachaHistory: Op<[], string>;
    GetGachaUserCollection: Op<[userId: string, collectionId: string], UserCollection>;
    GetGachaCollectors: Op<[], Collector[]>;
    DustGachaItem: Op<[userId: string, collectionId: string, itemId: string], UserCollection>;
    CraftGachaItem: Op<[userId: string, collectionId: string, itemId: string], UserCollection>;
    GetGachaCloudStatus: Op<[], CloudStatus>;
    SyncGachaCloud: Op<[], CloudStatus>;
    GetGachaSiteVisible: Op<[], boolean>;
    SetGachaSiteVisible: Op<[visible: boolean]>;
    RemoveGachaOverlay: Op<[id: string]>;
    ImportGachaOverlay: Op<[], StyleSpec>;
    ImportGachaOverlayFolder: Op<[], StyleSpec>;
    MigrateGachaAssets: Op<[], AssetMigrationResult>;
    ImportGachaAsset: Op<[itemId: string, slot: string], string>;
    SaveGachaProcessedAsset: Op<[itemId: string, slot: string, dataURL: string], string>;
    ClearGachaAsset: Op<[itemId: string, slot: string]>;
  }
}

const list = (v: unknown) => (Array.isArray(v) ? v : []);
const text = (v: unknown) => (typeof v === 'string' ? v : '');
decodeResults({
  GetGachaCollections: list,
  GetGachaStyles: list,
  GetGachaHistory: list,
  GetGachaUserStats: list,
  GetGachaCollectors: list,
  ImportGachaAsset: text,
  SaveGachaProcessedAsset: text,
});
