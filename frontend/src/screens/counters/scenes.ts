// OBS's scene list for the timer's zero action, read once for the page and
// again on request; a failed read turns the choice into a text field.
import { errorText } from '../../lib/bridge';
import { ops } from '../../lib/ops';

export interface SceneList {
  list: string[] | null;
  error: string;
  loading: boolean;
}

export async function readScenes(s: SceneList): Promise<void> {
  if (s.loading) return;
  s.loading = true;
  try {
    s.list = await ops.ListOBSScenes();
    s.error = '';
  } catch (err) {
    s.list = null;
    s.error = errorText(err, 'OBS не ответил');
  } finally {
    s.loading = false;
  }
}

/** The select's scenes: the stored one first when OBS does not list it. */
export function sceneOptions(list: string[], stored: string): string[] {
  return stored && !list.includes(stored) ? [stored, ...list] : list;
}
