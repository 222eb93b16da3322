import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    // The suite runs beside browser journeys and C++ suites under ctest -j; a first import of the
    // whole page can take seconds on a busy machine, which is not a failure of the page.
    testTimeout: 30000,
    hookTimeout: 30000,
  },
});
