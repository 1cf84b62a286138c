// The counters' operations, as the counters screen calls them; the records
// in the shape the program writes them (counters.json and the timer views).
import type { Op } from '../../lib/ops';
// The scene list of the timer's zero actions is OBS's own operation.
import '../obs/ops';

export type RuleSource = 'donation' | 'subscribe' | 'resub' | 'subgift' | 'cheer' | 'redemption' | 'raid' | 'follow';

/** One automatic change from donations and stream events. */
export interface Rule {
  id: string;
  enabled: boolean;
  source: RuleSource | string;
  mode: 'each' | 'per' | string;
  per: number;
  delta: number;
  minAmount: number;
  maxAmount: number;
  keyword: string;
  reward: string;
  tests: boolean;
}

export interface ZeroActions {
  sound: boolean;
  soundFile: string;
  chat: string;
  scene: string;
  text: string;
}

export type TimerMode = 'countdown' | 'stopwatch' | 'subathon' | 'stream';
export type TimerFormat = 'hms' | 'ms' | 'words';

export interface TimerSettings {
  mode: TimerMode | string;
  startSec: number;
  format: TimerFormat | string;
  onZero: ZeroActions;
  followStream: boolean;
}

export interface Look {
  design: string;
  label: string;
  showLabel: boolean;
  icon: string;
  textColor: string;
  accentColor: string;
  fontSize: number;
  fontFamily: string;
  fontFile: string;
  background: string;
  width: number;
  height: number;
  numberX: number;
  numberY: number;
  strokeColor: string;
  strokeWidth: number;
  animate: boolean;
}

export interface Counter {
  id: string;
  name: string;
  kind: 'number' | 'timer' | string;
  command: string;
  step: number;
  allowNegative: boolean;
  useMin: boolean;
  min: number;
  useMax: boolean;
  max: number;
  rules: Rule[];
  timer: TimerSettings;
  look: Partial<Look>;
}

export interface Commands {
  enabled: boolean;
  role: 'mod' | 'vip' | 'everyone' | 'broadcaster' | string;
  showValue: boolean;
  cooldownSec: number;
  reply: boolean;
  template: string;
}

export interface CountersConfig {
  counters: Counter[];
  commands: Commands;
}

export interface DesignInfo {
  id: string;
  name: string;
  width: number;
  height: number;
}

/** A timer as the program sees it at the moment `at` (Unix milliseconds). */
export interface TimerView {
  mode: string;
  running: boolean;
  ms: number;
  at: number;
  format: string;
  zero?: string;
}

/** One change of a counter, newest first in the history. */
export interface LogEntry {
  at: string;
  id: string;
  name: string;
  delta: number;
  value: number;
  by?: string;
  reason?: string;
}

/** An imported file: its stored name (empty when the dialog was cancelled) and a picture's size. */
export interface CounterAsset {
  file: string;
  width: number;
  height: number;
}

/** The payload of "counter:update". */
export interface CounterUpdate {
  id: string;
  value?: number;
  delta?: number;
  by?: string;
  timer?: TimerView;
}

/** The payload of "counter:zero". */
export interface CounterZero {
  id: string;
  sound?: boolean;
  soundUrl?: string;
  text?: string;
}

declare module '../../lib/ops' {
  interface OpTypes {
    GetCountersConfig: Op<[], CountersConfig>;
    SaveCountersConfig: Op<[cfg: CountersConfig]>;
    GetCounterDesigns: Op<[], DesignInfo[]>;
    GetCounterValues: Op<[], Record<string, number>>;
    AddCounter: Op<[id: string, amount: number], number>;
    SetCounter: Op<[id: string, value: number], number>;
    ImportCounterAsset: Op<[id: string, kind: 'font' | 'background' | 'sound'], CounterAsset>;
    ControlCounterTimer: Op<[id: string, action: 'start' | 'pause' | 'reset'], TimerView>;
    GetCounterTimer: Op<[id: string], TimerView>;
    GetCounterLog: Op<[id: string, limit: number], LogEntry[]>;
  }
}
