// The meeting applications the microphone monitor knows: one table, keyed by a neutral key,
// with each application's display name and the Windows-style executable names ("zoom.exe")
// that the monitor's keys and log lines are written with, and beside it the names the same
// applications have on Linux (an executable's base name, a Flatpak application id, a Snap
// written "snap.NAME"), each pointing at its row by the key. Adding an application, or a name
// it runs under, is a change to this file alone.
// Constant data; thread-safe.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace base {

struct MeetingApp {
  std::string_view key;           // neutral: "teams"
  std::string_view display_name;  // "Microsoft Teams"
  // The Windows-style executable names, lower case; the first is the one a key is named with.
  std::array<std::string_view, 2> executables;
};

inline constexpr std::array<MeetingApp, 22> kMeetingApps = {{
    {.key = "zoom", .display_name = "Zoom", .executables = {"zoom.exe"}},
    {.key = "teams",
     .display_name = "Microsoft Teams",
     .executables = {"teams.exe", "ms-teams.exe"}},
    {.key = "skype", .display_name = "Skype", .executables = {"skype.exe"}},
    {.key = "slack", .display_name = "Slack", .executables = {"slack.exe"}},
    {.key = "discord", .display_name = "Discord", .executables = {"discord.exe"}},
    {.key = "webex", .display_name = "Webex", .executables = {"webexmta.exe"}},
    {.key = "gotomeeting", .display_name = "GoToMeeting", .executables = {"gotomeeting.exe"}},
    {.key = "bluejeans", .display_name = "BlueJeans", .executables = {"bluejeans.exe"}},
    {.key = "ringcentral", .display_name = "RingCentral", .executables = {"ringcentral.exe"}},
    {.key = "whatsapp", .display_name = "WhatsApp", .executables = {"whatsapp.exe"}},
    {.key = "aircall", .display_name = "Aircall", .executables = {"aircall.exe"}},
    {.key = "chrome", .display_name = "Chrome", .executables = {"chrome.exe"}},
    {.key = "firefox", .display_name = "Firefox", .executables = {"firefox.exe"}},
    {.key = "edge", .display_name = "Edge", .executables = {"msedge.exe"}},
    {.key = "opera", .display_name = "Opera", .executables = {"opera.exe"}},
    {.key = "brave", .display_name = "Brave", .executables = {"brave.exe"}},
    {.key = "telegram", .display_name = "Telegram", .executables = {"telegram.exe"}},
    {.key = "signal", .display_name = "Signal", .executables = {"signal.exe"}},
    {.key = "viber", .display_name = "Viber", .executables = {"viber.exe"}},
    {.key = "obs", .display_name = "OBS Studio", .executables = {"obs64.exe", "obs32.exe"}},
    {.key = "streamlabs", .display_name = "Streamlabs OBS", .executables = {"streamlabs obs.exe"}},
    {.key = "audacity", .display_name = "Audacity", .executables = {"audacity.exe"}},
}};

// A Linux name and the application it stands for.
struct LinuxName {
  std::string_view name;
  std::string_view key;
};

// The executables these applications run as on Linux where the base name is not the
// Windows-style name without ".exe": distribution and vendor packages, unofficial clients.
inline constexpr std::array<LinuxName, 17> kMeetingAppExecutables = {{
    {"firefox-esr", "firefox"},
    {"firefox-bin", "firefox"},
    {"google-chrome", "chrome"},
    {"google-chrome-stable", "chrome"},
    {"chromium", "chrome"},
    {"chromium-browser", "chrome"},
    {"obs", "obs"},
    {"signal-desktop", "signal"},
    {"telegram-desktop", "telegram"},
    {"teams-for-linux", "teams"},
    {"teams-insiders", "teams"},
    {"skypeforlinux", "skype"},
    {"DiscordPTB", "discord"},
    {"DiscordCanary", "discord"},
    {"CiscoCollabHost", "webex"},
    {"bluejeans-v2", "bluejeans"},
    {"whatsapp-for-linux", "whatsapp"},
}};

// Flatpak application ids (Flathub) and Snap names ("snap.NAME") of the applications.
inline constexpr std::array<LinuxName, 35> kMeetingAppPackages = {{
    {"us.zoom.Zoom", "zoom"},
    {"com.zoom.Zoom", "zoom"},
    {"com.microsoft.Teams", "teams"},
    {"com.github.IsmaelMartinez.teams_for_linux", "teams"},
    {"com.skype.Client", "skype"},
    {"com.slack.Slack", "slack"},
    {"com.discordapp.Discord", "discord"},
    {"com.discordapp.DiscordCanary", "discord"},
    {"io.github.mimbrero.WhatsAppDesktop", "whatsapp"},
    {"com.google.Chrome", "chrome"},
    {"org.chromium.Chromium", "chrome"},
    {"org.mozilla.firefox", "firefox"},
    {"com.microsoft.Edge", "edge"},
    {"com.opera.Opera", "opera"},
    {"com.brave.Browser", "brave"},
    {"org.telegram.desktop", "telegram"},
    {"org.signal.Signal", "signal"},
    {"com.viber.Viber", "viber"},
    {"com.obsproject.Studio", "obs"},
    {"org.audacityteam.Audacity", "audacity"},
    {"snap.zoom-client", "zoom"},
    {"snap.teams", "teams"},
    {"snap.teams-for-linux", "teams"},
    {"snap.skype", "skype"},
    {"snap.slack", "slack"},
    {"snap.discord", "discord"},
    {"snap.whatsapp-for-linux", "whatsapp"},
    {"snap.chromium", "chrome"},
    {"snap.firefox", "firefox"},
    {"snap.opera", "opera"},
    {"snap.brave", "brave"},
    {"snap.telegram-desktop", "telegram"},
    {"snap.signal-desktop", "signal"},
    {"snap.obs-studio", "obs"},
    {"snap.audacity", "audacity"},
}};

constexpr const MeetingApp* meeting_app(std::string_view key) {
  for (const auto& app : kMeetingApps) {
    if (app.key == key) return &app;
  }
  return nullptr;
}

// The application a Linux name of `names` stands for; nothing for any other name.
template <std::size_t N>
constexpr const MeetingApp* meeting_app_named(const std::array<LinuxName, N>& names,
                                              std::string_view name) {
  for (const auto& entry : names) {
    if (entry.name == name) return meeting_app(entry.key);
  }
  return nullptr;
}

// Every Linux name points at a row, every row has a Windows-style name.
constexpr bool meeting_app_tables_consistent() {
  for (const auto& app : kMeetingApps) {
    if (app.executables[0].empty()) return false;
  }
  for (const auto& entry : kMeetingAppExecutables) {
    if (!meeting_app(entry.key)) return false;
  }
  for (const auto& entry : kMeetingAppPackages) {
    if (!meeting_app(entry.key)) return false;
  }
  return true;
}
static_assert(meeting_app_tables_consistent());

}  // namespace base
