// The application context compiled into the program: package information, the four windows,
// the content security policy, the one capability resolved into the access table, and the
// plug-in settings. Every value is a constant of the build.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/context.h"

namespace app_lib::config {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kOverlayWindow = "overlay";
inline constexpr std::string_view kNotificationWindow = "notification";
inline constexpr std::string_view kAskPanelWindow = "ask-pellix-panel";

// The windows' sizes and the Ask panel's place, in logical pixels: the one place they are set.
inline constexpr shell::LogicalSize kMainWindowSize{1366, 768};
inline constexpr shell::LogicalSize kMainWindowMinSize{800, 600};
inline constexpr shell::LogicalSize kOverlaySize{50, 100};
inline constexpr shell::LogicalSize kNotificationSize{470, 90};
// The Ask panel expanded (a chat; the size it is configured with) and collapsed (a launcher).
inline constexpr shell::LogicalSize kAskPanelExpandedSize{400, 600};
inline constexpr shell::LogicalSize kAskPanelCollapsedSize{56, 56};
// Its bottom-right corner, which both states share: this far from the monitor's right edge,
// and this far above its bottom edge (a margin and the height of a task bar).
inline constexpr double kAskPanelRightMargin = 16;
inline constexpr double kAskPanelBottomMargin = 16 + 80;

inline constexpr std::string_view kProductName = "Pellix";
inline constexpr std::string_view kPackageVersion = "1.1.0";
inline constexpr std::string_view kDescription = "AI meeting assistant";
inline constexpr std::string_view kBundleIdentifier = "com.pellix.io";
inline constexpr std::string_view kStagingBundleIdentifier = "com.pellix.staging";

// The commit the program was built from: "1b22dd9", "1b22dd9-modified" for a tree with changes
// not committed, empty for a build outside a git checkout. Generated at build time.
std::string_view build_commit();

// Where the pages and the shell meet (shell::PageNames): the pages load from
// "pellix-app://localhost", post to the message handler "pellix" and find the bridge as
// __PELLIX_INTERNALS__ and __PELLIX_METADATA__; drag regions carry data-pellix-drag-region.
inline constexpr std::string_view kPageScheme = "pellix-app";
inline constexpr std::string_view kBridgeName = "pellix";

// The capability's permissions, in order ("fs:default", ..., "fs:scope").
const std::vector<std::string>& capability_permissions();

// The access table resolved from the capability: 146 allowed command keys, each granted to the
// four windows for pages of the program's own origin, and the "fs" global scope.
shell::AccessTable build_access_table();

// The content security policy map (without "script-src", which the serving layer adds).
shell::CspPolicy content_security_policy();

// The whole application context. Called once, on the context thread.
shell::Context build_app_context();

}  // namespace app_lib::config
