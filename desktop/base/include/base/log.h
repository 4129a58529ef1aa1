// The log facade: one spdlog logger per target ("app_lib::setup::app_builder"), all sharing
// the sinks installed by `init`.
//
// Line layout: [YYYY-MM-DD][HH:MM:SS][target][LEVEL] message, time in UTC.
// Thread-safe: every function may be called from any thread. Before `init` (or after
// `shutdown`) nothing is written and `enabled` answers false.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace spdlog::sinks {
class sink;
}

namespace base::log {

enum class Level { trace, debug, info, warn, error };

struct Settings {
  bool to_stdout = true;
  // The log file; its directory is created when missing.
  std::optional<std::filesystem::path> file;
  // At start, an existing file larger than this is deleted and begun anew. While the program
  // runs, a write that would take the file past it first moves the file aside as the one
  // previous file ("pellix.1.log" beside "pellix.log") and begins a new one.
  std::uint64_t max_file_size = 5'000'000;
  Level level = Level::info;
};

// Installs the sinks. May be called again (tests); the previous sinks are replaced.
// Fails only when the log file cannot be opened; the stdout sink is installed regardless.
Status<std::string> init(const Settings& settings);

// Adds a sink beside the configured ones (tests capture lines with an ostream sink).
// The sink gets the project's line layout. Also enables logging when `init` was not called.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink, Level level = Level::info);

// Flushes and removes every sink.
void shutdown();
void flush();

// True when a record of `level` would be written anywhere.
bool enabled(Level level);

// Text from pages or other programs, made safe to log: CR, LF, tab and every other control
// character become escapes ("\\r", "\\n", "\\t", "\\x1b"), so that it cannot forge or break
// log lines. Everything else, invalid UTF-8 included, is kept.
std::string escape_controls(std::string_view text);

// Writes one record. The message is written as given (no formatting).
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::error, target, format, std::forward<Args>(args)...);
}

// The pattern that gives the line layout, for sinks made elsewhere.
std::string_view pattern();

}  // namespace base::log
