// What the Gacha page hands its catalog editor tabs. The page owns the
// settings record and its autosave; the editor only proposes whole new
// records through edit().
import type { FileConfig, MotionPresets, StyleSpec } from '../config';
import type { OverlayPageURL } from '../../../lib/models';

export interface GachaEditorContext {
  config: FileConfig;
  styles: StyleSpec[];
  /** The motion lists when the page has them; null makes the editor ask for them itself. */
  motions: MotionPresets | null;
  /** The media base address of the overlay server ("" while it is not listening). */
  mediaBase: string;
  /** The "gacha" overlay page entry of the overlay addresses. */
  gachaPage: OverlayPageURL | null;
  /** True while the settings are not loaded: every control is disabled and nothing is edited. */
  disabled: boolean;
  selectedCollectionId: string;
  selectCollection(id: string): void;
  /** Hands a whole new record to the page, saved after delayMs. */
  edit(next: FileConfig, delayMs: number): void;
  /** Reloads the settings, the styles and the overlay addresses. */
  reload(): Promise<void>;
}
