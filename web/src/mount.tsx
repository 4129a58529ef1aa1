import { StrictMode, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";

// Mounts a page's React tree into #root, replacing the loading indicator of the page shell.
// Returns the root so that tests can unmount it; throws when the shell has no #root.
export function mountPage(page: ReactNode, doc: Document = document): Root {
  const container = doc.getElementById("root");
  if (!container) throw new Error("page shell has no #root element");
  container.replaceChildren();
  const root = createRoot(container);
  root.render(<StrictMode>{page}</StrictMode>);
  return root;
}
