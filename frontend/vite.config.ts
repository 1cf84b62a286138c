import { defineConfig } from 'vitest/config';
import type { Plugin } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The program embeds dist/ under fixed names, so the bundle must not carry
// content hashes and must stay one script plus one style sheet.
// The window serves the page from its own scheme, where CORS-mode loads of
// the bundle would only add a way to fail.
const noCrossorigin: Plugin = {
  name: 'qelm-no-crossorigin',
  transformIndexHtml: (html) => html.replace(/ crossorigin/g, ''),
};

export default defineConfig({
  plugins: [svelte(), noCrossorigin],
  base: './',
  // The program's build passes its built-in gateway address; a bare npm build
  // falls back to the one the settings page names.
  define: process.env.QELM_GATEWAY_URL ? { __QELM_GATEWAY_URL__: JSON.stringify(process.env.QELM_GATEWAY_URL) } : {},
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 100000,
    cssCodeSplit: false,
    modulePreload: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/app.js',
        chunkFileNames: 'assets/app.js',
        assetFileNames: (info) =>
          (info.names ?? []).some((n) => n.endsWith('.css')) ? 'assets/app.css' : 'assets/[name][extname]',
        inlineDynamicImports: true,
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
    setupFiles: ['src/test/setup.ts'],
    // The suite runs beside compiles and browser tests: mounting the whole
    // shell in jsdom then takes seconds. The tests wait for what they check,
    // so a longer limit only matters to a test that would fail anyway.
    testTimeout: 30000,
  },
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
});
