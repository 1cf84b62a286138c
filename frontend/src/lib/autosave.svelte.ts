// The autosave of a page's settings with its state kept reactive, for the
// save line the page shows beside its tabs.
import { AutosaveController, type Recheck, type SaveState } from './autosave';

export class ShownAutosave<T> extends AutosaveController<T> {
  state = $state<SaveState>('saved');
  message = $state('');

  constructor(save: (value: T) => Promise<unknown>, recheck?: Recheck<T>) {
    // The controller reports only after a save has begun, long after this
    // constructor has returned.
    let self: ShownAutosave<T> | null = null;
    super(
      save,
      (state, message) => {
        self!.state = state;
        self!.message = message;
      },
      recheck,
    );
    self = this;
  }

  /**
   * A change of the settings: typed ones saved after the pause since the last
   * key, the rest at once. A failed save shows on the save line, not here.
   */
  change(value: T, now = false): Promise<void> {
    if (now) return this.commit(value).catch(() => {});
    this.schedule(value);
    return Promise.resolve();
  }
}
