import { defineConfig } from "vitest/config";

export default defineConfig({
  // The stylesheet is written already compact; a minifier would be free to
  // merge or rewrite its rules, so it is shipped exactly as written. The output
  // directory is emptied first, since every file left in it gets embedded.
  build: { cssMinify: false, emptyOutDir: true, modulePreload: { polyfill: false } },
  // The development flavour of the launcher loads the page from this address.
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  test: {
    environment: "happy-dom",
    // Parsing the built document must neither fetch what it links to nor run
    // its script.
    environmentOptions: {
      happyDOM: {
        settings: {
          disableJavaScriptEvaluation: true,
          disableJavaScriptFileLoading: true,
          disableCSSFileLoading: true,
          handleDisabledFileLoadingAsSuccess: true,
        },
      },
    },
    include: ["tests/**/*.test.{ts,tsx}"],
  },
});
