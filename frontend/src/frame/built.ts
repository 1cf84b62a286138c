// What of the front end exists in this build: the settings sections other
// features host, the plugin screens, the DonationAlerts sign-in block. The
// settings search and the tour offer only what leads to something here.
import { pluginScreens } from '../screens';
import { donationSlots } from '../screens/donations/slots';
import { settingsSections, type HostedSections } from '../settings/sections';

/**
 * need is "section:<donations|obs|docks>", "screen:<plugin>" or
 * "slot:donationAlertsSignIn"; anything else counts as not built.
 */
export function isBuilt(need: string): boolean {
  const [kind, name] = need.split(':', 2);
  if (kind === 'section') return !!settingsSections[name as keyof HostedSections];
  if (kind === 'screen') return !!pluginScreens[name];
  if (kind === 'slot') return name === 'donationAlertsSignIn' && !!donationSlots.donationAlertsSignIn;
  return false;
}
