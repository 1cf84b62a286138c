// Each feature's own screen, by plugin name. The plugin page frame shows the
// registered screen in its panel card, and a head section (the gacha's cloud
// and public-site part, the achievements' head) in its head card; a feature
// adds itself here.
import type { Component } from 'svelte';
import AchievementsScreen from './achievements/AchievementsScreen.svelte';
import AchievementsSiteCard from './achievements/SiteCard.svelte';
import ChatScreen from './chat/ChatScreen.svelte';
import CountersScreen from './counters/CountersScreen.svelte';
import CreditsScreen from './credits/CreditsScreen.svelte';
import DadeScreen from './dade/DadeScreen.svelte';
import DonateScreen from './donations/DonateScreen.svelte';
import GachaHead from './gacha/GachaHead.svelte';
import GachaScreen from './gacha/GachaScreen.svelte';
import ScheduleScreen from './schedule/ScheduleScreen.svelte';
import ZarerivaScreen from './zareriva/ZarerivaScreen.svelte';

export const pluginScreens: Record<string, Component<{ name: string }>> = {
  achievements: AchievementsScreen,
  chat: ChatScreen,
  counters: CountersScreen,
  credits: CreditsScreen,
  dade: DadeScreen,
  donations: DonateScreen,
  gacha: GachaScreen,
  schedule: ScheduleScreen,
  zareriva: ZarerivaScreen,
};
export const pluginHeadSections: Record<string, Component<{ name: string }>> = { achievements: AchievementsSiteCard, gacha: GachaHead };
