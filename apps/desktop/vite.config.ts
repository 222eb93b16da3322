import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The build output is embedded into the program: one markup file, one script bundle,
// one style sheet and the bundle's source map. The window shell serves them itself,
// so nothing may be inlined into the markup (the policy allows no inline script).
export default defineConfig({
  plugins: [react()],
  clearScreen: false,
  // Characters beyond ASCII are written as escapes: the engine then keeps the script's text as
  // one byte a character instead of two.
  esbuild: { charset: "ascii" },
  server: { port: 5173, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
  },
});
