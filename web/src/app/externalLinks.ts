// The addresses outside the program that the account menu opens in the user's browser.
import type { MessageKey } from "../i18n/messages/en";

export const kMarketingSiteUrl = "https://pellix.io";
export const kFeedbackBoardUrl = "https://feedback.pellix.io";
export const kSupportMail = "support@pellix.io";
export const kFeedbackMail = "feedback@pellix.io";

export interface ExternalLink {
  key: string;
  label: MessageKey;
  url: string;
}

// The help centre is the feedback board's help section in the user's language.
export function helpCentreUrl(locale: string): string {
  return `${kFeedbackBoardUrl}/${encodeURIComponent(locale)}/help`;
}

// The account menu's links in the order shown: help first, then the downloads, then the legal
// pages.
export function accountMenuLinks(locale: string): ExternalLink[][] {
  return [
    [
      { key: "help", label: "account.helpCentre", url: helpCentreUrl(locale) },
      { key: "support", label: "account.contactSupport", url: `mailto:${kSupportMail}` },
      { key: "feedback", label: "account.sendFeedback", url: `mailto:${kFeedbackMail}` },
    ],
    [
      { key: "download-desktop", label: "account.downloadDesktop", url: `${kMarketingSiteUrl}/download` },
      { key: "download-mobile", label: "account.downloadMobile", url: `${kMarketingSiteUrl}/download/mobile` },
    ],
    [
      { key: "privacy", label: "account.privacy", url: `${kMarketingSiteUrl}/privacy` },
      { key: "terms", label: "account.terms", url: `${kMarketingSiteUrl}/terms` },
    ],
  ];
}
