// Each feature's own screen, by plugin name. The plugin page frame shows the
// registered screen in its panel card; a feature adds itself here.
import type { Component } from 'svelte';

export const pluginScreens: Record<string, Component<{ name: string }>> = {};
