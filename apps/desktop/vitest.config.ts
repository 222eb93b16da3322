import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    // Each test's components are unmounted after it and the transport put back.
    setupFiles: ["src/testing/setup.ts"],
    // The suite runs beside browser journeys and C++ suites under ctest -j; a first import of the
    // whole page can take seconds on a busy machine, which is not a failure of the page.
    testTimeout: 30000,
    hookTimeout: 30000,
    // Worker threads instead of forked processes, and few of them: on a loaded machine a forked
    // worker may not start within the runner's fixed minute, and more workers only compete.
    pool: "threads",
    maxWorkers: 2,
  },
});
