// Sections other features show on the settings page: the donation services,
// and the OBS link and docks. A feature puts its screen here; the page hosts
// it under the tour marker named beside the slot.
import type { Component } from 'svelte';
import DonationServicesCard from '../screens/donations/DonationServicesCard.svelte';
import OBSSettingsCard from '../screens/obs/OBSSettingsCard.svelte';
import DockCard from '../screens/dock/DockCard.svelte';

export interface HostedSections {
  /** Under the marker "donation-services". */
  donations?: Component;
  /** Under the marker "obs-settings". */
  obs?: Component;
  /** Under the marker "dock-settings". */
  docks?: Component;
}

export const settingsSections: HostedSections = {
  donations: DonationServicesCard,
  obs: OBSSettingsCard,
  docks: DockCard,
};
