// The sign-in failures as the user reads them: a translated sentence chosen by the failure's
// kind, with the system's own text kept only as a detail below it.
import type { Translate } from "../i18n/LocaleProvider";
import type { MessageKey } from "../i18n/messages/en";

const kKinds: Array<[RegExp, MessageKey]> = [
  [/open (the )?browser/i, "login.error.browser"],
  [/expired/i, "login.error.expired"],
  [/network|fetch|connect|timed out|time-?out|\b50[234]\b/i, "login.error.connection"],
  [/permission|denied|unauthori[sz]ed|forbidden|\b40[13]\b/i, "login.error.denied"],
  [/invalid|credentials/i, "login.error.invalid"],
];

export function signInErrorKey(text: string): MessageKey {
  for (const [pattern, key] of kKinds) if (pattern.test(text)) return key;
  return "login.error.unknown";
}

export function describeSignInError(text: string, t: Translate): { sentence: string; detail: string } {
  return { sentence: t(signInErrorKey(text)), detail: text };
}
