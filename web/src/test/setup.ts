// Every test file: the queries that wait for the page wait long enough for a loaded machine.
// They return as soon as what they look for is there.
import { configure } from "@testing-library/react";
import { beforeEach } from "vitest";

configure({ asyncUtilTimeout: 10_000 });

// A window's session storage is the page's own per reload; a test starts as a fresh page, so
// nothing a previous test kept there (a recording's clock, a panel's state) leaks into it.
beforeEach(() => {
  if (typeof sessionStorage !== "undefined") sessionStorage.clear();
});
