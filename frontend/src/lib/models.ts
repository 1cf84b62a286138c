// Records that bound operations take and return. Each model keeps the JSON
// keys as fields and can be built from a plain object or from JSON text;
// nested records become their own models, so screens never see undefined
// where the program sent nothing.

type Source = string | Record<string, any> | null | undefined;

function obj(src: Source): Record<string, any> {
  if (typeof src === 'string') {
    try {
      src = JSON.parse(src);
    } catch {
      return {};
    }
  }
  return src && typeof src === 'object' ? (src as Record<string, any>) : {};
}
const str = (v: unknown) => (typeof v === 'string' ? v : v == null ? '' : String(v));
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : Number(v) || 0);
const bool = (v: unknown) => v === true;
function list<T>(v: unknown, make: (x: any) => T): T[] {
  return Array.isArray(v) ? v.map(make) : [];
}

export class ServiceStatus {
  name: string;
  running: boolean;
  lastError: string;
  constructor(src?: Source) {
    const o = obj(src);
    this.name = str(o.name);
    this.running = bool(o.running);
    this.lastError = str(o.lastError);
  }
  static createFrom(src?: Source) {
    return new ServiceStatus(src);
  }
}

export class OverlayPageURL {
  id: string;
  plugin: string;
  label: string;
  url: string;
  width: number;
  height: number;
  recommendedWidth: number;
  recommendedHeight: number;
  customSize: boolean;
  constructor(src?: Source) {
    const o = obj(src);
    this.id = str(o.id);
    this.plugin = str(o.plugin);
    this.label = str(o.label);
    this.url = str(o.url);
    this.width = num(o.width);
    this.height = num(o.height);
    this.recommendedWidth = num(o.recommendedWidth);
    this.recommendedHeight = num(o.recommendedHeight);
    this.customSize = bool(o.customSize);
  }
  static createFrom(src?: Source) {
    return new OverlayPageURL(src);
  }
}

export class OverlayURLs {
  chat: string;
  gacha: string;
  viewers: string;
  media: string;
  ws: string;
  oauth: string;
  pages: OverlayPageURL[];
  /** Set while the overlay server is not listening: the addresses then lead nowhere (or to another program). */
  serverError: string;
  constructor(src?: Source) {
    const o = obj(src);
    this.chat = str(o.chat);
    this.gacha = str(o.gacha);
    this.viewers = str(o.viewers);
    this.media = str(o.media);
    this.ws = str(o.ws);
    this.oauth = str(o.oauth);
    this.pages = list(o.pages, (p) => new OverlayPageURL(p));
    this.serverError = str(o.serverError);
  }
  static createFrom(src?: Source) {
    return new OverlayURLs(src);
  }
}

export class DonationAlertsConfig {
  enabled: boolean;
  clientId: string;
  accessToken: string;
  expiresAt: string;
  account: string;
  constructor(src?: Source) {
    const o = obj(src);
    this.enabled = bool(o.enabled);
    this.clientId = str(o.clientId);
    this.accessToken = str(o.accessToken);
    this.expiresAt = str(o.expiresAt);
    this.account = str(o.account);
  }
}

export class DonationTokenConfig {
  enabled: boolean;
  token: string;
  account: string;
  constructor(src?: Source) {
    const o = obj(src);
    this.enabled = bool(o.enabled);
    this.token = str(o.token);
    this.account = str(o.account);
  }
}

export class DonationsConfig {
  donationAlerts: DonationAlertsConfig;
  donatePay: DonationTokenConfig;
  donateX: DonationTokenConfig;
  constructor(src?: Source) {
    const o = obj(src);
    this.donationAlerts = new DonationAlertsConfig(o.donationAlerts);
    this.donatePay = new DonationTokenConfig(o.donatePay);
    this.donateX = new DonationTokenConfig(o.donateX);
  }
}

export class OBSConfig {
  host: string;
  port: number;
  password: string;
  constructor(src?: Source) {
    const o = obj(src);
    this.host = str(o.host);
    this.port = num(o.port);
    this.password = str(o.password);
  }
}

export class AppConfig {
  twitchChannel: string;
  twitchUser: string;
  twitchOAuth: string;
  twitchClientId: string;
  twitchUserId: string;
  twitchUserRefresh: string;
  twitchUserExpiresAt: string;
  twitchBotUser: string;
  twitchBotUserId: string;
  twitchBotOAuth: string;
  twitchBotRefresh: string;
  twitchBotExpiresAt: string;
  gatewayUrl: string;
  gatewayToken: string;
  httpPort: number;
  enabledPlugins: string[];
  gachaSiteHidden: boolean;
  achievementsSiteHidden: boolean;
  autostart: boolean;
  startMinimized: boolean;
  donations: DonationsConfig;
  obs: OBSConfig;
  dockKey: string;
  constructor(src?: Source) {
    const o = obj(src);
    this.twitchChannel = str(o.twitchChannel);
    this.twitchUser = str(o.twitchUser);
    this.twitchOAuth = str(o.twitchOAuth);
    this.twitchClientId = str(o.twitchClientId);
    this.twitchUserId = str(o.twitchUserId);
    this.twitchUserRefresh = str(o.twitchUserRefresh);
    this.twitchUserExpiresAt = str(o.twitchUserExpiresAt);
    this.twitchBotUser = str(o.twitchBotUser);
    this.twitchBotUserId = str(o.twitchBotUserId);
    this.twitchBotOAuth = str(o.twitchBotOAuth);
    this.twitchBotRefresh = str(o.twitchBotRefresh);
    this.twitchBotExpiresAt = str(o.twitchBotExpiresAt);
    this.gatewayUrl = str(o.gatewayUrl);
    this.gatewayToken = str(o.gatewayToken);
    this.httpPort = num(o.httpPort);
    this.enabledPlugins = list(o.enabledPlugins, str);
    this.gachaSiteHidden = bool(o.gachaSiteHidden);
    this.achievementsSiteHidden = bool(o.achievementsSiteHidden);
    this.autostart = bool(o.autostart);
    this.startMinimized = bool(o.startMinimized);
    this.donations = new DonationsConfig(o.donations);
    this.obs = new OBSConfig(o.obs);
    this.dockKey = str(o.dockKey);
  }
  static createFrom(src?: Source) {
    return new AppConfig(src);
  }
}

export class BuildInfo {
  version: string;
  commit: string;
  builtAt: string;
  dirty: boolean;
  development: boolean;
  constructor(src?: Source) {
    const o = obj(src);
    this.version = str(o.version);
    this.commit = str(o.commit);
    this.builtAt = str(o.builtAt);
    this.dirty = bool(o.dirty);
    this.development = bool(o.development);
  }
  static createFrom(src?: Source) {
    return new BuildInfo(src);
  }
}

export class Release {
  kind: string;
  version: string;
  os: string;
  arch: string;
  notes: string;
  url: string;
  size: number;
  sha256: string;
  mandatory: boolean;
  requiresRelogin: boolean;
  constructor(src?: Source) {
    const o = obj(src);
    this.kind = str(o.kind);
    this.version = str(o.version);
    this.os = str(o.os);
    this.arch = str(o.arch);
    this.notes = str(o.notes);
    this.url = str(o.url);
    this.size = num(o.size);
    this.sha256 = str(o.sha256);
    this.mandatory = bool(o.mandatory);
    this.requiresRelogin = bool(o.requiresRelogin);
  }
}

export class UpdateStatus {
  currentVersion: string;
  available: boolean;
  supported: boolean;
  checking: boolean;
  downloading: boolean;
  release: Release;
  downloadPath: string;
  error: string;
  constructor(src?: Source) {
    const o = obj(src);
    this.currentVersion = str(o.currentVersion);
    this.available = bool(o.available);
    this.supported = bool(o.supported);
    this.checking = bool(o.checking);
    this.downloading = bool(o.downloading);
    this.release = new Release(o.release);
    this.downloadPath = str(o.downloadPath);
    this.error = str(o.error);
  }
  static createFrom(src?: Source) {
    return new UpdateStatus(src);
  }
}

export class AuthStatus {
  gatewayConnected: boolean;
  botIsModerator: boolean;
  needsRelogin: boolean;
  constructor(src?: Source) {
    const o = obj(src);
    this.gatewayConnected = bool(o.gatewayConnected);
    this.botIsModerator = bool(o.botIsModerator);
    this.needsRelogin = bool(o.needsRelogin);
  }
  static createFrom(src?: Source) {
    return new AuthStatus(src);
  }
}

export class OAuthPending {
  kind: string;
  redirectUri: string;
  constructor(src?: Source) {
    const o = obj(src);
    this.kind = str(o.kind);
    this.redirectUri = str(o.redirectUri);
  }
  static createFrom(src?: Source) {
    return new OAuthPending(src);
  }
}

export class OAuthResult {
  kind: string;
  ok: boolean;
  login: string;
  error: string;
  constructor(src?: Source) {
    const o = obj(src);
    this.kind = str(o.kind);
    this.ok = bool(o.ok);
    this.login = str(o.login);
    this.error = str(o.error);
  }
  static createFrom(src?: Source) {
    return new OAuthResult(src);
  }
}

// The OBS connection card: the stored connection and what OBS's own
// WebSocket settings on this computer say (the local fields are read-only).
export class OBSSettings {
  host: string;
  port: number;
  password: string;
  localFound: boolean;
  localEnabled: boolean;
  localPort: number;
  localHasPassword: boolean;
  constructor(src?: Source) {
    const o = obj(src);
    this.host = str(o.host);
    this.port = num(o.port);
    this.password = str(o.password);
    this.localFound = bool(o.localFound);
    this.localEnabled = bool(o.localEnabled);
    this.localPort = num(o.localPort);
    this.localHasPassword = bool(o.localHasPassword);
  }
  static createFrom(src?: Source) {
    return new OBSSettings(src);
  }
}

export class DonationProviderView {
  id: string;
  label: string;
  enabled: boolean;
  connected: boolean;
  account: string;
  state: string;
  error: string;
  constructor(src?: Source) {
    const o = obj(src);
    this.id = str(o.id);
    this.label = str(o.label);
    this.enabled = bool(o.enabled);
    this.connected = bool(o.connected);
    this.account = str(o.account);
    this.state = str(o.state) || 'off';
    this.error = str(o.error);
  }
  static createFrom(src?: Source) {
    return new DonationProviderView(src);
  }
}

export class DonationSettings {
  providers: DonationProviderView[];
  donationAlertsClientId: string;
  donationAlertsBuiltinApp: boolean;
  donationAlertsRedirectUri: string;
  constructor(src?: Source) {
    const o = obj(src);
    this.providers = list(o.providers, (p) => new DonationProviderView(p));
    this.donationAlertsClientId = str(o.donationAlertsClientId);
    this.donationAlertsBuiltinApp = bool(o.donationAlertsBuiltinApp);
    this.donationAlertsRedirectUri = str(o.donationAlertsRedirectUri);
  }
  static createFrom(src?: Source) {
    return new DonationSettings(src);
  }
}

export class OBSAddResult {
  scene: string;
  source: string;
  action: string;
  message: string;
  constructor(src?: Source) {
    const o = obj(src);
    this.scene = str(o.scene);
    this.source = str(o.source);
    this.action = str(o.action);
    this.message = str(o.message);
  }
  static createFrom(src?: Source) {
    return new OBSAddResult(src);
  }
}

export class ChatState {
  viewers: number;
  chatterCount: number;
  chatters: any[];
  live: boolean;
  title: string;
  game: string;
  uptime: string;
  gatewayOk: boolean;
  transport: string;
  constructor(src?: Source) {
    const o = obj(src);
    this.viewers = num(o.viewers);
    this.chatterCount = num(o.chatterCount);
    this.chatters = Array.isArray(o.chatters) ? o.chatters : [];
    this.live = bool(o.live);
    this.title = str(o.title);
    this.game = str(o.game);
    this.uptime = str(o.uptime);
    this.gatewayOk = bool(o.gatewayOk);
    this.transport = str(o.transport);
  }
  static createFrom(src?: Source) {
    return new ChatState(src);
  }
}

export class UploadedFont {
  file: string;
  family: string;
  constructor(src?: Source) {
    const o = obj(src);
    this.file = str(o.file);
    this.family = str(o.family);
  }
  static createFrom(src?: Source) {
    return new UploadedFont(src);
  }
}

/** The font list: a missing list of either kind counts as empty. */
export class FontList {
  installed: string[];
  uploaded: UploadedFont[];
  constructor(src?: Source) {
    const o = obj(src);
    this.installed = list(o.installed, str);
    this.uploaded = list(o.uploaded, (x) => new UploadedFont(x));
  }
  static createFrom(src?: Source) {
    return new FontList(src);
  }
}

export class MediaCheckResult {
  level: string;
  problem: string;
  source: string;
  type: string;
  contentType: string;
  size: number;
  name: string;
  constructor(src?: Source) {
    const o = obj(src);
    this.level = str(o.level) || 'ok';
    this.problem = str(o.problem);
    this.source = str(o.source);
    this.type = str(o.type);
    this.contentType = str(o.contentType);
    this.size = num(o.size);
    this.name = str(o.name);
  }
  static createFrom(src?: Source) {
    return new MediaCheckResult(src);
  }
}
