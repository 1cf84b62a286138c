// The OBS link's operations.
import type { Op } from '../../lib/ops';
import { decodeResults } from '../../lib/ops';
import { OBSAddResult, OBSSettings } from '../../lib/models';

declare module '../../lib/ops' {
  interface OpTypes {
    GetOBSSettings: Op<[], OBSSettings>;
    SaveOBSSettings: Op<[s: OBSSettings]>;
    TestOBSConnection: Op<[s: OBSSettings], string>;
    AddOverlayToOBS: Op<[id: string], OBSAddResult>;
    ListOBSScenes: Op<[], string[]>;
    EnableOBSWebSocket: Op<[], string>;
  }
}

const rec = (v: unknown) => (v && typeof v === 'object' ? (v as Record<string, unknown>) : null);
const text = (v: unknown) => (typeof v === 'string' ? v : '');
decodeResults({
  GetOBSSettings: (v) => new OBSSettings(rec(v)),
  TestOBSConnection: text,
  AddOverlayToOBS: (v) => new OBSAddResult(rec(v)),
  ListOBSScenes: (v) => (Array.isArray(v) ? v.map(String) : []),
  EnableOBSWebSocket: text,
});
