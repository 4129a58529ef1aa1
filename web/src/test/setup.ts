// Every test file: the queries that wait for the page wait long enough for a loaded machine.
// They return as soon as what they look for is there.
import { configure } from "@testing-library/react";

configure({ asyncUtilTimeout: 10_000 });
