// The process entry's steps around `run`: the pending restart after an update, the start
// notice, and the failure path. Runs on the process's first thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_error.h"
#include "base/result.h"

namespace app_lib {

inline constexpr const char* kUpdateRestartVariable = "PELLIX_UPDATE_RESTART";

// 1. When PELLIX_UPDATE_RESTART is set (any valid text, empty included): remove it from the
//    environment, write the restart notice to standard error and wait 1.5 s.
// 2. Write "Starting application..." to standard error.
// 3. Call `run`; on an error log "Application failed to start: {}" (target "Pellix").
// Returns the exit code: 0 after success, 1 after a failure.
int process_entry(const std::function<base::Status<AppError>()>& run);

// What the command line asks for before anything of the program starts: "--version" and
// "--help" (also "-h") are answered on standard output and end the process with code 0,
// without touching the environment, the user's files or the display; an argument that begins
// with "-" and is none of those nor "--hidden", "--open" or "--quit" is refused on standard
// error ("unknown option") with code 2. Only the arguments before a "--" count, and the first
// of these that asks for something wins; every other argument (deep links, the three options
// of a start) is left to the program.
enum class EntryRequest { run, version, help, unknown_option };
struct CommandLine {
  EntryRequest request = EntryRequest::run;
  std::string option;  // the refused option, for unknown_option
};
CommandLine read_command_line(const std::vector<std::string_view>& args);
EntryRequest entry_request(const std::vector<std::string_view>& args);

// The two answers, each ending in a line break. `program` is the name the usage shows.
std::string version_text();
std::string usage_text(std::string_view program);

// Answers "--version", "--help" or an unknown option when `argv` holds one; returns the exit
// code then, and nothing when the program should start.
std::optional<int> answer_command_line(int argc, const char* const* argv);

}  // namespace app_lib
