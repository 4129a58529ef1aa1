// A route of the program's own origin from a path that came from outside (a query value):
// it must be a path, and its leading slashes and backslashes collapse into one so that it
// cannot name another host. Anything else gives null.
export function toOwnRoute(value: string | null | undefined): string | null {
  if (!value || !/^[/\\]/.test(value)) return null;
  return "/" + value.replace(/^[/\\]+/, "");
}
