/*
 * Sorts out, from the raw arguments, whether the process only prints an answer or goes on to
 * start, and wraps the start itself in notices and an exit code. answer_command_line turns argv
 * into views, read_command_line classifies them without printing, and the two text builders supply
 * the answers. An empty optional means "carry on", so that question comes before process_entry,
 * which looks at no arguments itself.
 */
#include "setup/process_entry.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app_config.h"
#include "base/log.h"
#include "base/utf8.h"

namespace app_lib {

namespace {

// The options the program itself reads once it runs.
bool run_option(std::string_view arg) {
  // Whole-argument match: "--open=1" is not a run option and ends up refused.
  return arg == "--hidden" || arg == "--open" || arg == "--quit";
}

}  // namespace

EntryRequest entry_request(const std::vector<std::string_view>& args) {
  return read_command_line(args).request;
}

CommandLine read_command_line(const std::vector<std::string_view>& args) {
  // args[0] is the program itself.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") break;
    if (arg == "--version") return {EntryRequest::version, {}};
    if (arg == "--help" || arg == "-h") return {EntryRequest::help, {}};
    // The scan stops at the first hit, so "--bogus --help" is refused while "--help --bogus" shows
    // the help. A lone "-" is refused too.
    if (arg.starts_with("-") && !run_option(arg)) {
      return {EntryRequest::unknown_option, std::string(arg)};
    }
  }
  return {EntryRequest::run, {}};
}

std::string version_text() {
  const std::string_view commit = config::build_commit();
  if (commit.empty()) return fmt::format("{} {}\n", config::kProductName, config::kPackageVersion);
  return fmt::format("{} {} ({})\n", config::kProductName, config::kPackageVersion, commit);
}

std::string usage_text(std::string_view program) {
  return fmt::format(
      "Usage: {0} [--hidden | --open | --quit] [URL]\n"
      "       {0} -h | --help | --version\n"
      "{1} {2}: {3}. It lives in the system tray; starting it again while it\n"
      "runs brings its window to the front.\n"
      "\n"
      "  --hidden     start in the tray, with the main window hidden\n"
      "  --open       show the main window of the running program (its tray's Open)\n"
      "  --quit       quit the running program (its tray's Quit, which asks first)\n"
      "  URL          a {4}: or {5}: link to open in the main window\n"
      "  -h, --help   show this help and exit\n"
      "  --version    show the version and exit\n"
      "\n"
      "Environment: APP_ENV chooses the back end (development, staging; anything else is\n"
      "production) unless one was chosen in the settings.\n",
      program, config::kProductName, config::kPackageVersion, config::kDescription, "pellix",
      config::kBundleIdentifier);
}

std::optional<int> answer_command_line(int argc, const char* const* argv) {
  std::vector<std::string_view> args;
  // The views point into argv, which must outlive them; a null argv or an early null entry just
  // ends the list.
  for (int i = 0; i < argc && argv && argv[i]; ++i) args.emplace_back(argv[i]);
  const CommandLine line = read_command_line(args);
  const EntryRequest request = line.request;
  if (request == EntryRequest::run) return std::nullopt;
  std::string program = "pellix";
  if (!args.empty() && !args[0].empty()) {
    std::string_view name = args[0];
    // "/usr/bin/pellix" becomes "pellix"; a name ending in a slash leaves nothing, and the default
    // above stays.
    if (auto slash = name.rfind('/'); slash != std::string_view::npos)
      name.remove_prefix(slash + 1);
    if (!name.empty()) program = name;
  }
  if (request == EntryRequest::unknown_option) {
    const std::string text =
        fmt::format("{0}: unknown option '{1}'\nTry '{0} --help' for the options.\n", program,
                    base::is_valid_utf8(line.option) ? line.option : std::string("(not UTF-8)"));
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    return 2;
  }
  const std::string text = request == EntryRequest::version ? version_text() : usage_text(program);
  // fputs may only fill the buffer, so a full disk or closed output can show up first at the
  // flush; either failure gives exit code 1.
  const bool written = std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0;
  return written ? 0 : 1;
}

int process_entry(const std::function<base::Status<AppError>()>& run) {
  // Removed so that child processes do not inherit it and wait as well. `value` must not be read
  // after the unsetenv.
  if (const char* value = std::getenv(kUpdateRestartVariable);
      value && base::is_valid_utf8(value)) {
    ::unsetenv(kUpdateRestartVariable);
    std::fputs("Restarting after update \u2014 waiting for previous instance to exit\n", stderr);
    std::fflush(stderr);
    std::this_thread::sleep_for(std::chrono::seconds(1) + std::chrono::nanoseconds(500'000'000));
  }
  std::fputs("Starting application...\n", stderr);
  std::fflush(stderr);

  auto result = run();
  // app_lib::run leaves through std::exit once its loop ends, so it comes back here only with an
  // error.
  if (result.ok()) return 0;
  if (base::log::enabled(base::log::Level::error)) {
    base::log::error("Pellix", "Application failed to start: {}", result.error().to_string());
    base::log::flush();
  }
  return 1;
}

}  // namespace app_lib
