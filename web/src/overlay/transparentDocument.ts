// The small windows (overlay, notification, Ask panel) are transparent: the page draws its own
// rounded background and everything around it must stay see-through. These helpers take the
// design system's page colour off <html> and <body> and restore what was there on unmount.
// Where no compositor blends the window, styles/app.css fills it with the card instead.
import { useEffect } from "react";

export interface DocumentStyle {
  background?: boolean;
  overflow?: "html-and-body" | "none";
  bodySpacing?: boolean;
  htmlSpacing?: boolean;
}

// Applies the given changes to the document and returns a function that puts the previous
// inline values back.
export function styleDocument(style: DocumentStyle, doc: Document = document): () => void {
  const saved: Array<[CSSStyleDeclaration, string, string]> = [];
  const set = (target: CSSStyleDeclaration, prop: string, value: string) => {
    saved.push([target, prop, target.getPropertyValue(prop)]);
    target.setProperty(prop, value);
  };
  const html = doc.documentElement.style;
  const body = doc.body.style;
  if (style.background) {
    set(html, "background", "transparent");
    set(body, "background", "transparent");
  }
  if (style.overflow === "html-and-body") {
    set(html, "overflow", "hidden");
    set(body, "overflow", "hidden");
  }
  if (style.htmlSpacing) {
    set(html, "margin", "0");
    set(html, "padding", "0");
  }
  if (style.bodySpacing) {
    set(body, "margin", "0");
    set(body, "padding", "0");
  }
  return () => {
    for (const [target, prop, value] of saved.reverse()) {
      if (value) target.setProperty(prop, value);
      else target.removeProperty(prop);
    }
  };
}

export function useDocumentStyle(style: DocumentStyle): void {
  const key = JSON.stringify(style);
  useEffect(() => styleDocument(JSON.parse(key) as DocumentStyle), [key]);
}
