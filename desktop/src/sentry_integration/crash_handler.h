// Crash handlers: on a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) or a call of
// std::terminate, write a small crash file, then let the process die as it would have.
// The next start sends the file as a fatal event (send_pending_crash) and deletes it once the
// ingest has answered.
//
// The handlers use only async-signal-safe calls (open, write, close, clock_gettime, backtrace
// after a warm-up call at install time, sigaction, raise); everything they write was prepared
// beforehand. Signals run on an alternate stack so that a stack overflow is caught too.
//
// Thread-safety: install_crash_handlers and set_crash_context may be called from any thread;
// the handlers themselves run on the crashing thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "sentry_integration/client.h"

namespace app_lib::sentry_integration {

// The file the handlers write, in `directory`.
std::filesystem::path crash_file_path(const std::filesystem::path& directory);

// Creates `directory` when missing and installs the handlers (once per process; later calls
// only move the crash file to the new directory). False when the directory cannot be made.
bool install_crash_handlers(const std::filesystem::path& directory);

// The release, environment and build target written into a crash file, so that the report
// names the build that crashed.
void set_crash_context(const std::string& release, const std::string& environment,
                       const std::string& build_target);

// What a crash file holds.
struct CrashRecord {
  std::string kind;  // "signal" or "terminate"
  int signal = 0;
  std::string signal_name;
  std::string message;  // the uncaught exception's text for "terminate"
  double timestamp = 0;
  std::optional<std::string> release;
  std::optional<std::string> environment;
  std::optional<std::string> build_target;
  std::vector<std::string> frames;  // instruction addresses, innermost first
};
std::optional<CrashRecord> read_crash_file(const std::filesystem::path& file);

// The fatal event of a crash record.
nlohmann::json crash_event(const CrashRecord& record);

// Sends the crash file left in `directory` by an earlier run, if any, through `client`.
// Answers true when one was queued.
bool send_pending_crash(SentryClient& client, const std::filesystem::path& directory);

}  // namespace app_lib::sentry_integration
