// One promise-returning function per bound operation of the program. The
// names must match ops.json, which the program's own registry is checked
// against; a unit test keeps this table and ops.json equal.
import { call, hasBridge } from './bridge';
import {
  AppConfig,
  AuthStatus,
  BuildInfo,
  ChatState,
  DonationSettings,
  FontList,
  MediaCheckResult,
  OAuthPending,
  OBSAddResult,
  OBSSettings,
  OverlayURLs,
  ServiceStatus,
  UpdateStatus,
  UploadedFont,
} from './models';
import { DockPanels } from '../screens/dock/models';

export const ops = {
  GetDockPanels: () => call('GetDockPanels').then((v) => new DockPanels(v as any)),
  AddDocksToOBS: (ids: string[]) => call<string>('AddDocksToOBS', ids),
  ResetDockKey: () => call<void>('ResetDockKey'),
  GetServices: () => call<any[]>('GetServices').then((l) => (Array.isArray(l) ? l.map((s) => new ServiceStatus(s)) : [])),
  StartService: (name: string) => call<void>('StartService', name),
  StopService: (name: string) => call<void>('StopService', name),
  GetAppConfig: () => call('GetAppConfig').then((v) => new AppConfig(v as any)),
  SaveAppConfig: (cfg: AppConfig) => call<void>('SaveAppConfig', cfg),
  GetOverlayURLs: () => call('GetOverlayURLs').then((v) => new OverlayURLs(v as any)),
  SetOverlaySize: (id: string, width: number, height: number) => call<void>('SetOverlaySize', id, width, height),
  SetUnsavedChanges: (on: boolean) => call<void>('SetUnsavedChanges', on),
  GetAuthStatus: () => call('GetAuthStatus').then((v) => new AuthStatus(v as any)),
  StartGatewayOAuth: () => call('StartGatewayOAuth').then((v) => new OAuthPending(v as any)),
  StartTwitchOAuth: (kind: string) => call('StartTwitchOAuth', kind).then((v) => new OAuthPending(v as any)),
  DisconnectGateway: () => call<void>('DisconnectGateway'),
  DisconnectTwitchOAuth: (kind: string) => call<void>('DisconnectTwitchOAuth', kind),
  GrantBotModerator: () => call<void>('GrantBotModerator'),
  GetChatState: () => call('GetChatState').then((v) => new ChatState(v as any)),
  GetBuildInfo: () => call('GetBuildInfo').then((v) => new BuildInfo(v as any)),
  CopyLogs: () => call<string>('CopyLogs'),
  OpenLogsFolder: () => call<void>('OpenLogsFolder'),
  GetUpdateStatus: () => call('GetUpdateStatus').then((v) => new UpdateStatus(v as any)),
  CheckForUpdates: () => call('CheckForUpdates').then((v) => new UpdateStatus(v as any)),
  InstallUpdate: () => call<string>('InstallUpdate').then((p) => (typeof p === 'string' ? p : '')),
  AddOverlayToOBS: (id: string) => call('AddOverlayToOBS', id).then((v) => new OBSAddResult(v as any)),
  EnableOBSWebSocket: () => call<string>('EnableOBSWebSocket').then((m) => (typeof m === 'string' ? m : '')),
  GetOBSSettings: () => call('GetOBSSettings').then((v) => new OBSSettings(v as any)),
  SaveOBSSettings: (s: OBSSettings) => call<void>('SaveOBSSettings', s),
  TestOBSConnection: (s: OBSSettings) => call<string>('TestOBSConnection', s).then((m) => (typeof m === 'string' ? m : '')),
  ListOBSScenes: () => call<string[]>('ListOBSScenes').then((l) => (Array.isArray(l) ? l.map(String) : [])),
  ListFonts: () => call('ListFonts').then((v) => new FontList(v as any)),
  ImportFont: () => call('ImportFont').then((v) => new UploadedFont(v as any)),
  DeleteFont: (file: string) => call<void>('DeleteFont', file),
  CheckMedia: (ref: string, kind: string) => call('CheckMedia', ref, kind).then((v) => new MediaCheckResult(v as any)),
  GetDonationSettings: () => call('GetDonationSettings').then((v) => new DonationSettings(v as any)),
  SetDonationProviderEnabled: (provider: string, on: boolean) => call<void>('SetDonationProviderEnabled', provider, on),
  ConnectDonationToken: (provider: string, token: string) => call<void>('ConnectDonationToken', provider, token),
  DisconnectDonationProvider: (provider: string) => call<void>('DisconnectDonationProvider', provider),
  GetSpeechOptions: () => call<any>('GetSpeechOptions'),
  InstallPiperVoice: (voiceID: string) => call<void>('InstallPiperVoice', voiceID),
  InstallVoskTTS: () => call<void>('InstallVoskTTS'),
  SendTestDonation: (user: string, amount: number, message: string) => call<void>('SendTestDonation', user, amount, message),
  GetDonateStatsConfig: () => call<any>('GetDonateStatsConfig'),
  SaveDonateStatsConfig: (cfg: any) => call<void>('SaveDonateStatsConfig', cfg),
  GetDonateStatsOverview: (period: string) => call<any>('GetDonateStatsOverview', period),
  QueryStoredDonations: (q: { period: string; search: string; offset: number; limit: number }) =>
    call<any>('QueryStoredDonations', q),
  SaveManualDonation: (m: any) => call<any>('SaveManualDonation', m),
  SetDonationExcluded: (id: string, excluded: boolean) => call<void>('SetDonationExcluded', id, excluded),
  DeleteManualDonation: (id: string) => call<void>('DeleteManualDonation', id),
  SetDonorHidden: (name: string, hidden: boolean) => call<void>('SetDonorHidden', name, hidden),
  MergeDonors: (names: string[], shown: string) => call<void>('MergeDonors', names, shown),
  UnmergeDonor: (name: string) => call<void>('UnmergeDonor', name),
  GetStreamSummary: (id: number) => call<any>('GetStreamSummary', id),
  ListStreams: (limit: number) => call<any[]>('ListStreams', limit).then((l) => (Array.isArray(l) ? l : [])),
  StartStreamManually: () => call<any>('StartStreamManually'),
  EndStreamManually: () => call<void>('EndStreamManually'),
  GetDonateWidgetData: (w: any) => call<any>('GetDonateWidgetData', w),
  SetDonationAlertsClientID: (id: string) => call<void>('SetDonationAlertsClientID', id),
  StartDonationAlertsOAuth: () => call('StartDonationAlertsOAuth').then((v) => new OAuthPending(v as any)),
};

export type OpName = keyof typeof ops;

/** Reports the unsaved flag to the program when there is one; failures do not matter. */
export function reportUnsaved(on: boolean): void {
  if (!hasBridge()) return;
  ops.SetUnsavedChanges(on).catch(() => {});
}
