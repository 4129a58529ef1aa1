/*
 * Writes a small text file when the process dies and, on a later start, turns that file into a
 * Sentry event. install_crash_handlers and set_crash_context prepare the path and the context text
 * in normal code; the handlers only load those pointers and write. The signal path and the
 * std::terminate path both end in write_crash_file, which lets the first caller through.
 * read_crash_file parses the same line format, so a change to one side needs the other.
 * send_pending_crash joins reading, crash_event and the client.
 */
#include "sentry_integration/crash_handler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>

namespace app_lib::sentry_integration {
namespace {

using nlohmann::json;

// A signal added here also needs a case in signal_name, or its crash file will carry the name
// "signal".
constexpr std::array<int, 5> kSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Prepared text the handlers read; replaced buffers are leaked on purpose, since a handler on
// another thread may still be reading the old one.
std::atomic<const char*> g_crash_path{nullptr};
// Holds complete "key value" lines that are written out verbatim; while it is null the crash file
// simply has no such lines.
std::atomic<const char*> g_context{nullptr};
// Set by the first writer and not reset, so a second crash in the process cannot truncate the
// first report.
std::atomic<bool> g_written{false};
// A second installation would save on_fatal_signal itself as the previous action, and the handler
// would then restore itself instead of the earlier disposition.
std::once_flag g_install_once;
// Indexed by signal number; only the entries of kSignals are filled.
struct sigaction g_previous[NSIG];
alignas(16) char g_alt_stack[64 * 1024];

// The extra byte copies the terminating null, which the handlers need because they get no length.
const char* leak_copy(const std::string& text) {
  char* copy = new char[text.size() + 1];
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

// ---- async-signal-safe writing ----

void put(int fd, const char* text, size_t length) {
  // A short write is continued: if 10 of 25 bytes went out, the loop goes on with the other 15. An
  // interrupted call is retried, while another error drops the rest of the text.
  while (length > 0) {
    ssize_t n = ::write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}
void put(int fd, const char* text) { put(fd, text, std::strlen(text)); }

// Digits come out lowest first and are reversed before writing: 45 in base 10 with min_digits 3
// collects 5, 4, 0 and prints "045". The do-while makes zero print as "0". A 64-bit value needs at
// most 20 decimal digits, so 32 places are enough for the bases used here.
void put_unsigned(int fd, unsigned long long value, unsigned base, size_t min_digits = 1) {
  char digits[32];
  size_t n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value % base];
    value /= base;
  } while (value != 0 && n < sizeof(digits));
  while (n < min_digits && n < sizeof(digits)) digits[n++] = '0';
  char out[32];
  for (size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  put(fd, out, n);
}

// One line; line breaks inside `text` become blanks so the file stays one field per line.
void put_line_text(int fd, const char* text) {
  char buffer[256];
  size_t n = 0;
  for (const char* p = text; *p; ++p) {
    buffer[n++] = (*p == '\n' || *p == '\r') ? ' ' : *p;
    // Flushing as soon as the buffer is full keeps the index in range and lets text of any length
    // through without allocating.
    if (n == sizeof(buffer)) {
      put(fd, buffer, n);
      n = 0;
    }
  }
  put(fd, buffer, n);
}

void write_crash_file(const char* kind, int sig, const char* message) {
  if (g_written.exchange(true)) return;
  const char* path = g_crash_path.load();
  if (!path) return;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // read_crash_file compares this first line exactly, so both must change together.
  put(fd, "pellix-crash 1\nkind ");
  put(fd, kind);
  put(fd, "\n");
  // Zero stands for std::terminate, which has no signal or name line.
  if (sig != 0) {
    put(fd, "signal ");
    put_unsigned(fd, static_cast<unsigned>(sig), 10);
    put(fd, "\nname ");
    put(fd, signal_name(sig));
    put(fd, "\n");
  }
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) == 0) {
    put(fd, "time ");
    put_unsigned(fd, static_cast<unsigned long long>(now.tv_sec), 10);
    put(fd, ".");
    // Padding keeps the fraction right: 45,000,000 ns is 45 ms and must read ".045", not ".45".
    put_unsigned(fd, static_cast<unsigned long long>(now.tv_nsec / 1000000), 10, 3);
    put(fd, "\n");
  }
  if (const char* context = g_context.load()) put(fd, context);
  if (message && *message) {
    put(fd, "message ");
    put_line_text(fd, message);
    put(fd, "\n");
  }
  // At most 64 frames are kept, innermost first, so a deep stack loses its outermost callers.
  void* frames[64];
  int count = backtrace(frames, 64);
  for (int i = 0; i < count; ++i) {
    put(fd, "frame 0x");
    put_unsigned(fd, reinterpret_cast<std::uintptr_t>(frames[i]), 16);
    put(fd, "\n");
  }
  ::fsync(fd);
  ::close(fd);
}

// The signal is blocked while its own handler runs, as SA_NODEFER is not set. The raise therefore
// stays pending and is delivered on return, under the disposition just restored.
void on_fatal_signal(int sig, siginfo_t*, void*) {
  write_crash_file("signal", sig, nullptr);
  // Die as the process would have without us: the earlier disposition, then the signal again
  // (a fault re-raises itself when the instruction runs again).
  sigaction(sig, &g_previous[sig], nullptr);
  raise(sig);
}

// The abort at the end raises SIGABRT, which enters on_fatal_signal; that finds g_written set,
// writes nothing more and restores the earlier disposition.
[[noreturn]] void on_terminate() {
  const char* message = "std::terminate called without an active exception";
  // Declared outside the try block because message points into it until the file is written.
  std::string what;
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    message = what.c_str();
  }
  write_crash_file("terminate", 0, message);
  std::abort();
}

// A line break in a value would otherwise start a new field: "1.0\nkind x" becomes "1.0 kind x"
// and stays a single release line.
std::string field_line(const char* key, const std::string& value) {
  std::string line = std::string(key) + " ";
  for (char c : value) line += (c == '\n' || c == '\r') ? ' ' : c;
  return line + "\n";
}

}  // namespace

std::filesystem::path crash_file_path(const std::filesystem::path& directory) {
  return directory / "pending.crash";
}

bool install_crash_handlers(const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  // This check decides, not the result of create_directories, which is also false when the
  // directory already exists.
  if (!std::filesystem::is_directory(directory, error)) return false;
  // Stored before the handlers are installed, so a handler finds a path from its first moment.
  g_crash_path.store(leak_copy(crash_file_path(directory).string()));
  std::call_once(g_install_once, [] {
    // backtrace loads its unwinder on first use, which allocates: do that now, not in a handler.
    void* warm[4];
    backtrace(warm, 4);
    stack_t stack{};
    stack.ss_sp = g_alt_stack;
    stack.ss_size = sizeof(g_alt_stack);
    sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    // SA_SIGINFO selects the three-argument handler, and SA_ONSTACK runs it on the stack
    // registered just above.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int sig : kSignals) sigaction(sig, &action, &g_previous[sig]);
    std::set_terminate(on_terminate);
  });
  return true;
}

void set_crash_context(const std::string& release, const std::string& environment,
                       const std::string& build_target) {
  // All three lines share one buffer and are swapped in by one store, so a handler cannot see a
  // mix of two calls.
  g_context.store(leak_copy(field_line("release", release) +
                            field_line("environment", environment) +
                            field_line("build_target", build_target)));
}

std::optional<CrashRecord> read_crash_file(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line) || line != "pellix-crash 1") return std::nullopt;
  CrashRecord record;
  while (std::getline(in, line)) {
    // Only the first blank splits, so "message a b" gives the value "a b". A line without a blank
    // is all key with an empty value.
    auto blank = line.find(' ');
    std::string key = line.substr(0, blank);
    std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (key == "kind")
      record.kind = value;
    else if (key == "signal")
      record.signal = std::atoi(value.c_str());
    else if (key == "name")
      record.signal_name = value;
    else if (key == "time")
      record.timestamp = std::atof(value.c_str());
    else if (key == "release")
      record.release = value;
    else if (key == "environment")
      record.environment = value;
    else if (key == "build_target")
      record.build_target = value;
    else if (key == "message")
      record.message = value;
    else if (key == "frame")
      record.frames.push_back(value);
  }
  // A file cut off before its kind line is no record; one cut off later still counts, with fewer
  // fields.
  if (record.kind.empty()) return std::nullopt;
  return record;
}

json crash_event(const CrashRecord& record) {
  bool is_signal = record.kind == "signal";
  std::string type = is_signal ? record.signal_name : "std::terminate";
  std::string value =
      is_signal ? "Fatal signal " + record.signal_name + " (" + std::to_string(record.signal) + ")"
                : record.message;
  json mechanism = {{"type", is_signal ? "signalhandler" : "terminate"}, {"handled", false}};
  if (is_signal) {
    mechanism["meta"] = {{"signal", {{"number", record.signal}, {"name", record.signal_name}}}};
  }
  json frames = json::array();
  // The file has the innermost frame first, while Sentry expects the outermost first: a, b, c is
  // sent as c, b, a.
  for (auto it = record.frames.rbegin(); it != record.frames.rend(); ++it) {
    frames.push_back({{"instruction_addr", *it}});
  }
  json exception = {{"type", type}, {"value", value}, {"mechanism", mechanism}};
  if (!frames.empty()) exception["stacktrace"] = {{"frames", std::move(frames)}};
  json event = {{"level", "fatal"},
                {"exception", {{"values", json::array({std::move(exception)})}}}};
  // Zero means that the file had no time line, so the event is sent without a timestamp.
  if (record.timestamp > 0) event["timestamp"] = record.timestamp;
  if (record.release) event["release"] = *record.release;
  if (record.environment) event["environment"] = *record.environment;
  if (record.build_target) event["tags"] = {{"build_target", *record.build_target}};
  return event;
}

bool send_pending_crash(SentryClient& client, const std::filesystem::path& directory) {
  std::error_code error;
  bool queued = false;
  // A crash of this run writes pending.crash anew; an earlier one is moved aside first so that
  // its delivery never deletes a newer crash.
  auto pending = crash_file_path(directory);
  if (std::filesystem::exists(pending, error)) {
    // The fresh id keeps files of several earlier runs apart, and the ".crash" ending lets the
    // loop below find them.
    std::filesystem::rename(pending, directory / (new_event_id() + ".crash"), error);
  }
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    const auto& path = entry.path();
    // A file still named pending.crash at this point was written since or could not be renamed,
    // and is left for a later start.
    if (path.extension() != ".crash" || path == pending) continue;
    auto record = read_crash_file(path);
    if (!record) {
      // Without the removal an unreadable file would be tried again at each start.
      std::filesystem::remove(path, error);
      continue;
    }
    // The file is not deleted here; its path goes to the client with the event. An empty id means
    // that nothing was queued.
    if (!client.capture_event(crash_event(*record), path).empty()) queued = true;
  }
  return queued;
}

}  // namespace app_lib::sentry_integration
