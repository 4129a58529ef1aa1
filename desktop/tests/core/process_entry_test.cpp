// Runs the real entry (the probe binary, as
// child processes and reads their standard error and output.
#include "setup/process_entry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

// What a finished command left behind; output holds standard output and standard error together,
// in the order written.
struct ChildRun {
  std::string output;
  int exit_code;
  double seconds;
};

ChildRun run_shell(const std::string& command) {
  auto start = std::chrono::steady_clock::now();
  // Both streams go into one pipe, so the test can see the notice and the child's echo in their
  // true order.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // Called after the read loop has met the end of the output; it waits for the shell and yields
  // its wait status.
  int status = ::pclose(pipe);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A shell ended by a signal has no exit code and is given -1, which no real exit code (0 to 255)
  // can equal.
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1, secs};
}

const std::string kNotice =
    "Restarting after update \u2014 waiting for previous instance to exit\n";

TEST(ProcessEntry, RestartVariableGivesNoticeWaitAndIsNotInherited) {
  struct Case {
    const char* env;
    bool restart;
  } cases[] = {
      {"PELLIX_UPDATE_RESTART=1", true},
      {"PELLIX_UPDATE_RESTART=", true},  // an empty value counts as set
      {"", false},
  };
  for (const auto& c : cases) {
    // env -u first drops a variable inherited from the test's own surroundings, then c.env sets it
    // again or, when empty, leaves it unset. ENTRY_PROBE_BIN is a string literal joined on at
    // compile time.
    ChildRun r =
        run_shell(std::string("env -u PELLIX_UPDATE_RESTART ") + c.env + " " ENTRY_PROBE_BIN);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // The probe's shell prints "unset" only if the variable is absent; one that was set but empty
    // would print nothing after "child:". The same ending in all three rows therefore shows that
    // the variable was removed and not just emptied.
    std::string expected =
        (c.restart ? kNotice : std::string()) + "Starting application...\nchild:unset\n";
    EXPECT_EQ(r.output, expected) << c.env;
    if (c.restart) {
      // Only a lower bound, since starting the processes adds an unknown amount to the measured
      // time.
      EXPECT_GE(r.seconds, 1.5) << c.env;
    }
  }
}

TEST(ProcessEntry, VariableThatIsNotTextCountsAsUnset) {
  // printf turns \377 into the single byte 0xff, which cannot occur in valid UTF-8.
  ChildRun r = run_shell("env PELLIX_UPDATE_RESTART=$(printf '\\377') " ENTRY_PROBE_BIN);
  EXPECT_EQ(r.output.find("Restarting"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("child:\xff"), std::string::npos);  // left in place
}

TEST(ProcessEntry, FailedRunExitsWithCodeOne) {
  // With "fail" the probe's run returns an error after its child has finished, and the entry has
  // to turn that into the exit code.
  ChildRun r = run_shell(ENTRY_PROBE_BIN " fail");
  EXPECT_EQ(r.exit_code, 1);
}

// Only --version, --help, -h and unknown options before a "--" are answered, the first of them
// that comes; the options of a start and every other argument start the program.
TEST(ProcessEntry, CommandLineAsksForVersionHelpOrTheProgram) {
  using app_lib::EntryRequest;
  struct Case {
    std::vector<std::string_view> args;
    EntryRequest request;
  } cases[] = {
      {{"pellix"}, EntryRequest::run},
      {{}, EntryRequest::run},
      {{"pellix", "--hidden"}, EntryRequest::run},
      {{"pellix", "pellix://auth/callback?code=--help"}, EntryRequest::run},
      {{"pellix", "--open"}, EntryRequest::run},
      {{"pellix", "--quit", "pellix://meeting/1"}, EntryRequest::run},
      {{"pellix", "--unknown"}, EntryRequest::unknown_option},
      {{"pellix", "--versions"}, EntryRequest::unknown_option},
      {{"pellix", "-"}, EntryRequest::unknown_option},
      {{"pellix", "--hidden", "--bogus", "--help"}, EntryRequest::unknown_option},
      {{"pellix", "--help", "--bogus"}, EntryRequest::help},
      {{"pellix", "--", "--bogus"}, EntryRequest::run},
      {{"--version"}, EntryRequest::run},  // the program's own name is never an option
      {{"pellix", "--version"}, EntryRequest::version},
      {{"pellix", "--hidden", "--help"}, EntryRequest::help},
      {{"pellix", "-h"}, EntryRequest::help},
      {{"pellix", "--help", "--version"}, EntryRequest::help},  // the first one counts
      {{"pellix", "--", "--version"}, EntryRequest::run},
  };
  for (const auto& c : cases) {
    // The list includes the program name at index 0, as in argv. The failure message shows the
    // first real argument, if there is one.
    EXPECT_EQ(app_lib::entry_request(c.args), c.request) << (c.args.size() > 1 ? c.args[1] : "");
  }
  const char* argv[] = {"/opt/x/pellix", "--hidden"};
  // No value means that nothing was answered and the program should go on to start; a value is the
  // exit code to end with, 2 for an unknown option.
  EXPECT_EQ(app_lib::answer_command_line(2, argv), std::nullopt);
  const char* bogus[] = {"/opt/x/pellix", "--bogus"};
  EXPECT_EQ(app_lib::answer_command_line(2, bogus), 2);
  // The option is reported as it was typed, including "=1".
  EXPECT_EQ(app_lib::read_command_line({"pellix", "--bogus=1"}).option, "--bogus=1");
}

}  // namespace
