import { defineConfig } from 'vitest/config';
import { resolve } from 'node:path';

// Two builds share this file: the page itself (index.html) and, for the desktop program's test build
// only, the bridge probe page (`vite build --mode probe`). Each comes out as one script and one
// stylesheet that the desktop program embeds.
export default defineConfig(({ mode }) => {
  const probe = mode === 'probe';
  return {
    root: probe ? resolve(__dirname, 'probe') : __dirname,
    base: '/',
    esbuild: { jsx: 'automatic' },
    build: {
      outDir: probe ? resolve(__dirname, 'dist-probe') : resolve(__dirname, 'dist'),
      emptyOutDir: true,
      modulePreload: false,
      cssCodeSplit: false,
      target: 'es2022',
      rollupOptions: {
        input: probe ? resolve(__dirname, 'probe/index.html') : resolve(__dirname, 'index.html'),
        output: { inlineDynamicImports: true },
      },
    },
    test: {
      root: __dirname,
      include: ['src/**/*.test.ts', 'src/**/*.test.tsx', 'tests/**/*.test.ts'],
      environment: 'node',
      testTimeout: 60000,
      hookTimeout: 120000,
    },
  };
});
