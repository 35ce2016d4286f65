import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import { Controller } from './src/controller';
import { initialState } from './src/state';

// The page's own member names are shortened: those ending in "_", the keys of the page state and
// the controller's methods. None may be a name that the program or the browser reads (such as
// status or hidden) or that also travels as a text (refresh is an action id as well).
const controllerMethods = Object.getOwnPropertyNames(Controller.prototype).filter(
  (name) => name !== 'constructor' && name !== 'refresh' && !name.endsWith('_'),
);
const ownNames = new RegExp(
  `_$|^(?:${[...Object.keys(initialState()), ...controllerMethods].join('|')})$`,
);

const fonts = fileURLToPath(new URL('./node_modules/@fontsource-variable/inter/files', import.meta.url));

export default defineConfig({
  resolve: { alias: { '@inter': fonts } },
  build: {
    // Every file is served under a strict content security policy: no data: URLs, no inline code.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    target: 'es2022',
    minify: 'terser',
    terserOptions: {
      ecma: 2020,
      module: true,
      compress: { passes: 3, unsafe_arrows: true, unsafe_methods: true, pure_getters: true },
      mangle: { properties: { regex: ownNames, builtins: true } },
    },
    rollupOptions: {
      output: {
        assetFileNames: (asset) => {
          const name = asset.names[0] ?? '';
          const font = /^(inter-latin(?:-ext)?)-wght-normal\.woff2$/.exec(name);
          return font ? `assets/${font[1]}-[hash][extname]` : 'assets/[name]-[hash][extname]';
        },
      },
    },
  },
  test: {
    environment: 'jsdom',
    // Clock times in the tests are written for this zone.
    env: { TZ: 'Europe/Warsaw' },
    include: ['tests/unit/**/*.test.ts'],
  },
});
