/// <reference types="vite/client" />
// Every feature's result models, as the page's entry loads them.
import.meta.glob(['../screens/*/ops.ts', '../lib/*/ops.ts'], { eager: true });
