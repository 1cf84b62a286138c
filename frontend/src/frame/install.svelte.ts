// One install attempt as the modal and the updates panel run it.
import { errorText } from '../lib/bridge';
import { ops } from '../lib/ops';

export class InstallRun {
  running = $state(false);
  error = $state('');
  path = $state('');

  async run(): Promise<void> {
    this.running = true;
    this.error = '';
    try {
      this.path = await ops.InstallUpdate();
    } catch (err) {
      this.error = errorText(err);
    } finally {
      this.running = false;
    }
  }
}
