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
