// The catalog editor: two tabs of the Gacha page.
export { default as CollectionsTab } from './CollectionsTab.svelte';
export { default as GeneralTab } from './GeneralTab.svelte';
export type { GachaEditorContext } from './context';
