// The profile's feature flags, and the Ask panel's availability reported to the native side
// each time the profile loads: restricted only when the flag "ask_pellix_panel" is explicitly off.
import { useQuery } from "@tanstack/react-query";
import { useEffect } from "react";
import { useAuth } from "../auth/AuthProvider";
import { fetchUserProfile, kUserProfileKey, type UserProfile } from "../auth/DesktopAuthPage";
import { isDesktopShell } from "../platform/bridge";
import { call } from "../platform/commands";

export type FeatureFlags = Record<string, boolean>;

export function featureFlagsOf(profile: UserProfile | undefined): FeatureFlags {
  const flags = (profile as { feature_flags?: unknown } | undefined)?.feature_flags;
  return flags && typeof flags === "object" ? (flags as FeatureFlags) : {};
}

export function isAskPanelRestricted(flags: FeatureFlags): boolean {
  return flags.ask_pellix_panel === false;
}

export function useAskPanelRestriction(): FeatureFlags {
  const { isAuthenticated } = useAuth();
  const profile = useQuery({ queryKey: kUserProfileKey, queryFn: fetchUserProfile, enabled: isAuthenticated, retry: 1 });
  const data = isAuthenticated && !profile.error ? profile.data : undefined;
  const updatedAt = profile.dataUpdatedAt;
  useEffect(() => {
    if (!data || !isDesktopShell()) return;
    call("set_ask_pellix_panel_restriction", { restricted: isAskPanelRestricted(featureFlagsOf(data)) }).catch((error) =>
      console.error("Failed to set Ask Pellix panel restriction:", error),
    );
  }, [data, updatedAt]);
  return featureFlagsOf(data);
}
