// The console's front end: two pages (login.html, index.html) and hashed assets under /static/,
// built into PALISOR_WEB_OUT (the build tree) and compiled into the program from there.
import { readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { gzipSync } from 'node:zlib';
import { defineConfig, type Plugin } from 'vite';

const outDir = resolve(process.env.PALISOR_WEB_OUT ?? 'dist', 'static');

// Stored gzip twins of the larger text assets, so the server never compresses them per request.
function gzipTwins(minBytes: number): Plugin {
  return {
    name: 'palisor-gzip-twins',
    apply: 'build',
    closeBundle() {
      const walk = (dir: string) => {
        for (const name of readdirSync(dir)) {
          const path = join(dir, name);
          if (statSync(path).isDirectory()) walk(path);
          else if (/\.(js|css|svg|map)$/.test(name) && statSync(path).size >= minBytes)
            writeFileSync(path + '.gz', gzipSync(readFileSync(path), { level: 9 }));
        }
      };
      walk(join(outDir, 'assets'));
    },
  };
}

export default defineConfig({
  base: '/static/',
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  plugins: [gzipTwins(1024)],
  build: {
    outDir,
    emptyOutDir: true,
    assetsDir: 'assets',
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    chunkSizeWarningLimit: 400,
    rolldownOptions: {
      input: { index: resolve('index.html'), login: resolve('login.html') },
      // Pages by their own names; code they share as "shared".
      output: { chunkFileNames: (c) => (c.isDynamicEntry ? 'assets/[name]-[hash].js' : 'assets/shared-[hash].js') },
    },
  },
});
