// The OBS dock panels' operations.
import type { Op } from '../../lib/ops';
import { decodeResults } from '../../lib/ops';
import { DockPanels } from './models';

declare module '../../lib/ops' {
  interface OpTypes {
    GetDockPanels: Op<[], DockPanels>;
    AddDocksToOBS: Op<[ids: string[]], string>;
    ResetDockKey: Op;
  }
}

decodeResults({ GetDockPanels: (v) => new DockPanels(v && typeof v === 'object' ? (v as Record<string, unknown>) : null) });
