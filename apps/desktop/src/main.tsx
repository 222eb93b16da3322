import { StrictMode, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import "./styles/tokens.css";
import "./styles/app.css";
import "./styles/alpha.css";

const app: ReactNode = <App />;

const container = document.getElementById("root");
if (!container) {
  throw new Error("root element missing from index.html");
}
createRoot(container).render(import.meta.env.DEV ? <StrictMode>{app}</StrictMode> : app);
