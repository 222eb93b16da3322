// The shared sheets come first; each screen brings its own sheet, which may build on them.
import "./styles/tokens.css";
import "./styles/base.css";
import "./styles/controls.css";
import "./styles/blocks.css";
import "./styles/shell.css";
import { StrictMode, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";

const app: ReactNode = <App />;

const container = document.getElementById("root");
if (!container) {
  throw new Error("root element missing from index.html");
}
createRoot(container).render(import.meta.env.DEV ? <StrictMode>{app}</StrictMode> : app);
