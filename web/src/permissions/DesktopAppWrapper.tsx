// Wraps every page inside the shell: recording notices (main window), the permission check
// after sign-in with the monitoring start, and the set-up guide.
import type { ReactNode } from "react";
import { useAuth } from "../auth/AuthProvider";
import { isDesktopShell } from "../platform/bridge";
import { useRecording } from "../recording/useRecording";
import { PermissionSetupGuide } from "./PermissionSetupGuide";
import { usePermissionSetup } from "./usePermissionSetup";
import { useRecordingNotifications } from "./useRecordingNotifications";

export function DesktopAppWrapper({ children }: { children: ReactNode }) {
  if (!isDesktopShell()) return <>{children}</>;
  return <ShellWrapper>{children}</ShellWrapper>;
}

function ShellWrapper({ children }: { children: ReactNode }) {
  const { isAuthenticated } = useAuth();
  const { isRecording } = useRecording();
  useRecordingNotifications();
  const setup = usePermissionSetup(isAuthenticated, isRecording);
  return (
    <>
      {children}
      <PermissionSetupGuide isOpen={setup.guideOpen} onClose={setup.closeGuide} onPermissionGranted={setup.onPermissionGranted} />
    </>
  );
}
