// What the quote book's tabs share with the page that holds them: the loaded
// records, the open editor, the preview's choice and the page's actions.
import { getContext, setContext } from 'svelte';
import type { OverlayURLs } from '../../lib/models';
import type { ChannelConfig, MediaAsset, PlaybackJob, QueueState, Quote, RewardBinding } from './ops';

export type Editor =
  | { kind: 'quote'; quote: Quote; error: string }
  | { kind: 'binding'; binding: RewardBinding; error: string }
  | null;

export interface ZarerivaContext {
  cfg: ChannelConfig | null;
  quotes: Quote[];
  queue: QueueState;
  media: MediaAsset[];
  urls: OverlayURLs | null;
  /** The overlay server's origin, which media paths and the preview frame live on. */
  origin: string;
  busy: boolean;
  error: string;
  editor: Editor;
  /** The preview's choice: "look", "random", "binding:<id>", "job" or "quote". */
  selection: string;
  chosenJob: PlaybackJob | null;
  chosenQuote: string;
  previewText: string;

  /** A settings edit: saved at once (switches) or 600 ms after the last one. */
  edit: (now?: boolean) => void;
  /** Runs a change of the service with the page marked busy; a failure goes to the error line. */
  act: (fn: () => Promise<unknown>, after?: () => Promise<void>) => Promise<void>;
  loadQuotes: () => Promise<void>;
  loadQueue: () => Promise<void>;
  loadMedia: () => Promise<void>;
  /** Saves the settings pending, then a quote; the editor closes on success. */
  saveQuote: (q: Quote) => Promise<void>;
  /** Saves the settings with this binding in place (or without the binding of this id); throws the failure. */
  saveBindings: (b: RewardBinding | null, removeId?: string) => Promise<void>;
  openEditor: (e: Editor) => void;
}

const KEY = Symbol('zareriva');

/** Hands the page's shared state to every part of the page below it. */
export function provideZareriva(ctx: ZarerivaContext): void {
  setContext(KEY, ctx);
}

export function useZareriva(): ZarerivaContext {
  return getContext<ZarerivaContext>(KEY);
}
