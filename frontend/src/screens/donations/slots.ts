// Places in the donation services card that other parts of the front end
// fill. The DonationAlerts sign-in lives with its connector: until that
// registers its block here, the card shows that DonationAlerts cannot be
// connected yet and offers no button for it.
import type { Component } from 'svelte';
import type { DonationProviderView, DonationSettings } from '../../lib/models';

export interface DonationAlertsSignInProps {
  /** The DonationAlerts entry as GetDonationSettings reported it. */
  view: DonationProviderView;
  /** The whole answer: the stored application id, whether one is built in, the redirect address. */
  settings: DonationSettings;
  /** True while an action of the card runs: the block's own buttons wait too. */
  busy: boolean;
  /**
   * Runs one action of the card: one at a time, its returned text shown as
   * its success (or its error as the failure) under the block, the card
   * reloaded after it.
   */
  run: (act: () => Promise<string>) => Promise<void>;
}

export const donationSlots: {
  /** The DonationAlerts block's body while DonationAlerts is not connected. */
  donationAlertsSignIn?: Component<DonationAlertsSignInProps>;
} = {};
