import { StrictMode, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import "./styles/tokens.css";
import "./styles/app.css";
import "./styles/alpha.css";

// The application root is mounted here; until it exists the page shows an empty root.
const app: ReactNode = null;

const container = document.getElementById("root");
if (!container) {
  throw new Error("root element missing from index.html");
}
createRoot(container).render(import.meta.env.DEV ? <StrictMode>{app}</StrictMode> : app);
