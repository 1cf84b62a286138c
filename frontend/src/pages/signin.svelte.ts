// The gateway sign-in as the home page starts it: the button stays disabled
// until the program reports how the sign-in ended.
import { errorText, on } from '../lib/bridge';
import { ops } from '../lib/ops';

class GatewaySignIn {
  waiting = $state(false);
  message = $state('');
  error = $state('');

  private subscribed = false;

  private subscribe(): void {
    if (this.subscribed) return;
    this.subscribed = true;
    on('twitch:oauth', (r) => {
      if (!this.waiting || r?.kind === 'donationalerts') return;
      this.waiting = false;
      this.message = '';
      this.error = r?.ok ? '' : errorText(r?.error);
    });
  }

  async start(): Promise<void> {
    this.subscribe();
    this.error = '';
    this.message = '';
    try {
      await ops.StartGatewayOAuth();
      this.waiting = true;
      this.message = 'В открывшемся браузере нажмите «Authorize». Потом вкладку можно закрыть и вернуться сюда.';
    } catch (err) {
      this.error = errorText(err);
    }
  }
}

export const signIn = new GatewaySignIn();
