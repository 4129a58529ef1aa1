/*
 * Captures a screen area by running an external program that writes the picture to a path given on
 * its command line. The candidate list is in order of preference: the first that is an executable
 * file is run, and if it fails the next is not tried. The child's exit status and stderr then
 * decide between saved, cancelled and an error text. The call blocks until the tool has exited.
 */
#include "platform/tool_screen_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

extern char** environ;

namespace platform {
namespace {

// Replaced by the output path only where it is a whole argument; inside a longer one it stays as
// written.
constexpr std::string_view kOutputMarker = "{output}";
constexpr std::size_t kStderrKept = 400;

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  return path.is_absolute() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::string trimmed_tail(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.size() > kStderrKept) text = "..." + text.substr(text.size() - kStderrKept);
  return text;
}

struct ChildResult {
  int status = 0;
  std::string error_output;
};

// Runs the tool and waits for it. Error: why it could not be started.
base::Result<ChildResult, std::string> run_tool(const CaptureTool& tool,
                                                const std::filesystem::path& output) {
  // argv points into these strings, so args must not change once argv is filled. Both are built
  // before fork because the child must not allocate.
  std::vector<std::string> args;
  args.push_back(tool.program.string());
  for (const auto& a : tool.arguments) args.push_back(a == kOutputMarker ? output.string() : a);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int err_pipe[2];
  // Tells a failed exec from a tool that ran: O_CLOEXEC closes the write end on a successful
  // execve, so the parent reads end of file, while a failed execve sends its errno.
  int exec_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return base::Err(std::string(std::strerror(errno)));
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    // Saved first, since close() may overwrite errno.
    int e = errno;
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    return base::Err(std::string(std::strerror(e)));
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    for (int fd : {err_pipe[0], err_pipe[1], exec_pipe[0], exec_pipe[1]}) ::close(fd);
    return base::Err(std::string(std::strerror(e)));
  }
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::umask(077);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
    }
    ::dup2(err_pipe[1], 2);
    ::execve(argv[0], argv.data(), environ);
    int e = errno;
    (void)!::write(exec_pipe[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  ::close(exec_pipe[1]);
  // Waits for the exec to succeed or fail. The parent's own write ends must be closed by now, or
  // the reads here and below would never see end of file.
  int exec_errno = 0;
  const bool exec_failed =
      ::read(exec_pipe[0], &exec_errno, sizeof exec_errno) == sizeof exec_errno;
  ::close(exec_pipe[0]);
  ChildResult result;
  char buf[512];
  // Stderr is drained before waitpid, as a tool that filled the pipe would block and never exit.
  // Once more than 6400 bytes have gathered, only the last 1600 stay, which bounds memory and
  // still covers the 400 shown.
  for (;;) {
    ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
    if (n > 0) {
      result.error_output.append(buf, static_cast<std::size_t>(n));
      if (result.error_output.size() > 16 * kStderrKept) {
        result.error_output.erase(0, result.error_output.size() - 4 * kStderrKept);
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (exec_failed) {
    return base::Err(std::string("Failed to run capture tool ") + tool.program.string() + ": " +
                     std::strerror(exec_errno));
  }
  result.status = status;
  return result;
}

}  // namespace

std::vector<CaptureTool> known_capture_tools(
    const std::optional<std::filesystem::path>& configured) {
  std::vector<CaptureTool> tools;
  // A configured tool replaces the known ones altogether. Its sole argument is the output path,
  // and exit status 1 counts as cancelled whatever it prints.
  if (configured && !configured->empty()) {
    tools.push_back({*configured, {std::string(kOutputMarker)}, 1, {}});
    return tools;
  }
  tools.push_back({"/usr/bin/maim", {"-s", std::string(kOutputMarker)}, 1, "was cancelled"});
  tools.push_back({"/usr/bin/gnome-screenshot", {"-a", "-f", std::string(kOutputMarker)}, 1, {}});
  tools.push_back({"/usr/bin/scrot", {"-s", "-f", std::string(kOutputMarker)}, 1, {}});
  return tools;
}

ToolScreenCapture::ToolScreenCapture(std::vector<CaptureTool> candidates)
    : candidates_(std::move(candidates)) {}

base::Result<CaptureOutcome, std::string> ToolScreenCapture::capture_area(
    const std::filesystem::path& output) {
  const CaptureTool* tool = nullptr;
  for (const auto& candidate : candidates_) {
    if (is_executable_file(candidate.program)) {
      tool = &candidate;
      break;
    }
  }
  if (tool == nullptr) {
    // A single (configured) tool that is missing is named, so that the set-up mistake shows.
    if (candidates_.size() == 1) {
      return base::Err("Screen capture tool not found: " + candidates_.front().program.string());
    }
    return base::Err(
        std::string("No screen capture tool found (install maim, gnome-screenshot or scrot)"));
  }
  auto ran = run_tool(*tool, output);
  if (!ran.ok()) return base::Err(std::move(ran).error());
  const std::string name = tool->program.filename().string();
  const int status = ran->status;
  if (WIFSIGNALED(status)) {
    return base::Err("Capture tool " + name + " crashed (signal " +
                     std::to_string(WTERMSIG(status)) + ")");
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 0) return CaptureOutcome::saved;
  // With maim, status 1 is a cancel only if stderr contains "was cancelled"; any other status 1 is
  // an error. An empty cancel_text lets the status alone decide.
  if (code == tool->cancel_status &&
      (tool->cancel_text.empty() ||
       ran->error_output.find(tool->cancel_text) != std::string::npos)) {
    return CaptureOutcome::cancelled;
  }
  std::string text = "Capture tool " + name + " failed with exit status " + std::to_string(code);
  if (auto tail = trimmed_tail(ran->error_output); !tail.empty()) text += ": " + tail;
  return base::Err(std::move(text));
}

}  // namespace platform
