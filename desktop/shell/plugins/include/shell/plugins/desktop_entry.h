// Desktop Entry files (the freedesktop.org format of .desktop files): the Exec line with its
// quoting, and the small set of keys the autostart and deep-link entries need.
// Pure functions; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace shell::plugins {

// One Exec argument quoted by the Desktop Entry rules: an argument with a reserved character
// (blank, tab, `"'\><~|&;$*?#()` and backquote) or that is empty is put in double quotes, inside
// which '"', '`', '$' and '\' get a backslash; '%' is doubled so it is not read as a field code.
// The result is the Exec value before the string-value escaping of the file (see exec_value).
std::string quote_exec_arg(std::string_view arg);

// The Exec value for `argv` (program first), quoted argument by argument, joined by blanks,
// then `field_codes` (for example "%u") appended as written. Then the file's string escaping is
// applied ('\' doubled). Arguments with a control character (a line break would start a new key)
// are refused.
base::Result<std::string, std::string> exec_value(const std::vector<std::string>& argv,
                                                  std::string_view field_codes = {});

// The text of an application entry: the [Desktop Entry] group with Type=Application,
// Version=1.0, Name, Exec (an exec_value) and Terminal=false, then `extra_keys`
// ("Key=value" lines) in order.
std::string application_entry(std::string_view name, std::string_view exec,
                              const std::vector<std::string>& extra_keys);

// The path of the running program (/proc/self/exe resolved), empty when it cannot be read.
std::filesystem::path current_executable();

// Reads "Key=value" of the [Desktop Entry] group from `text`; empty when absent.
std::string desktop_entry_value(std::string_view text, std::string_view key);

}  // namespace shell::plugins
