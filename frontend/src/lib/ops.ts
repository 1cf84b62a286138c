// Every bound operation of the program as a promise-returning function:
// ops.<Name>(...args). The names are the program's own: the build writes
// them from its table of operations (ops.names.ts, never edited by hand), so
// an operation a feature adds in its C++ file is callable here once the
// program is rebuilt.
//
// Signatures: the shell's are in OpTypes below; each feature declares its own
// beside its screen (screens/<feature>/ops.ts) by adding to OpTypes:
//   declare module '../../lib/ops' {
//     interface OpTypes { GetCounters: Op<[], Counters> }
//   }
// and, where a result becomes a model, registers that with decodeResults.
// An operation nobody has typed yet takes and gives unknown.
import { call, hasBridge } from './bridge';
import {
  AppConfig,
  AuthStatus,
  BuildInfo,
  FontList,
  MediaCheckResult,
  OAuthPending,
  OverlayURLs,
  ServiceStatus,
  UpdateStatus,
  UploadedFont,
} from './models';
import { OP_NAMES, type OpName } from './ops.names';

/** An operation's signature: its arguments and what its promise gives. */
export type Op<A extends unknown[] = [], R = void> = (...args: A) => Promise<R>;

/** The typed signatures, by operation name; features add theirs (see above). */
export interface OpTypes {
  GetServices: Op<[], ServiceStatus[]>;
  StartService: Op<[name: string]>;
  StopService: Op<[name: string]>;
  GetAppConfig: Op<[], AppConfig>;
  SaveAppConfig: Op<[cfg: AppConfig]>;
  GetOverlayURLs: Op<[], OverlayURLs>;
  SetOverlaySize: Op<[id: string, width: number, height: number]>;
  SetUnsavedChanges: Op<[on: boolean]>;
  GetAuthStatus: Op<[], AuthStatus>;
  StartGatewayOAuth: Op<[], OAuthPending>;
  StartTwitchOAuth: Op<[kind: string], OAuthPending>;
  DisconnectGateway: Op;
  DisconnectTwitchOAuth: Op<[kind: string]>;
  GetBuildInfo: Op<[], BuildInfo>;
  CopyLogs: Op<[], string>;
  OpenLogsFolder: Op;
  GetUpdateStatus: Op<[], UpdateStatus>;
  CheckForUpdates: Op<[], UpdateStatus>;
  InstallUpdate: Op<[], string>;
  ListFonts: Op<[], FontList>;
  ImportFont: Op<[], UploadedFont>;
  DeleteFont: Op<[file: string]>;
  CheckMedia: Op<[ref: string, kind: string], MediaCheckResult>;
}

type Untyped = (...args: unknown[]) => Promise<unknown>;

export type Ops = { readonly [K in OpName]: K extends keyof OpTypes ? OpTypes[K] : Untyped };

// A signature for a name the program does not bind is a mistake the type
// check reports here (the name would fail at every call).
type NotBound = Exclude<keyof OpTypes, OpName>;
export const everyTypedOperationIsBound: [NotBound] extends [never] ? true : NotBound = true;

type Results = { [K in keyof OpTypes]?: (v: unknown) => Awaited<ReturnType<OpTypes[K]>> };
const decoders = new Map<string, (v: unknown) => unknown>();

/** Makes the results of these operations into their models (filled defaults, nested models). */
export function decodeResults(table: Results): void {
  for (const [name, fn] of Object.entries(table)) if (fn) decoders.set(name, fn);
}

const rec = (v: unknown) => (v && typeof v === 'object' ? (v as Record<string, unknown>) : null);
const text = (v: unknown) => (typeof v === 'string' ? v : '');
const list = <T>(make: (x: unknown) => T) => (v: unknown) => (Array.isArray(v) ? v.map(make) : []);

decodeResults({
  GetServices: list((s) => new ServiceStatus(rec(s))),
  GetAppConfig: (v) => new AppConfig(rec(v)),
  GetOverlayURLs: (v) => new OverlayURLs(rec(v)),
  GetAuthStatus: (v) => new AuthStatus(rec(v)),
  StartGatewayOAuth: (v) => new OAuthPending(rec(v)),
  StartTwitchOAuth: (v) => new OAuthPending(rec(v)),
  GetBuildInfo: (v) => new BuildInfo(rec(v)),
  CopyLogs: text,
  GetUpdateStatus: (v) => new UpdateStatus(rec(v)),
  CheckForUpdates: (v) => new UpdateStatus(rec(v)),
  InstallUpdate: text,
  ListFonts: (v) => new FontList(rec(v)),
  ImportFont: (v) => new UploadedFont(rec(v)),
  CheckMedia: (v) => new MediaCheckResult(rec(v)),
});

export const ops = Object.freeze(
  Object.fromEntries(
    OP_NAMES.map((name) => [
      name,
      async (...args: unknown[]) => {
        const v = await call(name, ...args);
        const decode = decoders.get(name);
        return decode ? decode(v) : v;
      },
    ]),
  ),
) as unknown as Ops;

export type { OpName };

/** Reports the unsaved flag to the program when there is one; failures do not matter. */
export function reportUnsaved(on: boolean): void {
  if (!hasBridge()) return;
  ops.SetUnsavedChanges(on).catch(() => {});
}
