// Each feature's own screen, by plugin name. The plugin page frame shows the
// registered screen in its panel card, and a head section (the gacha's cloud
// and public-site part, the achievements' head) in its head card; a feature
// adds itself here.
import type { Component } from 'svelte';
import ChatScreen from './chat/ChatScreen.svelte';
import DadeScreen from './dade/DadeScreen.svelte';
import DonateScreen from './donations/DonateScreen.svelte';
import GachaHead from './gacha/GachaHead.svelte';
import GachaScreen from './gacha/GachaScreen.svelte';

export const pluginScreens: Record<string, Component<{ name: string }>> = {
  chat: ChatScreen,
  dade: DadeScreen,
  donations: DonateScreen,
  gacha: GachaScreen,
};
export const pluginHeadSections: Record<string, Component<{ name: string }>> = { gacha: GachaHead };
