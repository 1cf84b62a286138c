// Places in the donation services card that other parts of the front end
// fill. The DonationAlerts sign-in lives beside its own rules
// (donationalerts.ts); the card shows it in the DonationAlerts block while no
// account is connected.
import type { Component } from 'svelte';
import type { DonationProviderView, DonationSettings } from '../../lib/models';
import DonationAlertsSignIn from './DonationAlertsSignIn.svelte';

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
} = {
  donationAlertsSignIn: DonationAlertsSignIn as Component<DonationAlertsSignInProps>,
};
