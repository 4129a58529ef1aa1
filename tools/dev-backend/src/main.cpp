// pellix-dev-backend: runs the development back end on 127.0.0.1 and, beside it, a static host
// for the web application's export. Stops on SIGINT or SIGTERM.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

#include "dev_backend/dev_backend.h"

namespace {

// The defaults are repeated here as text. A change to the initial values in main() has to be made
// here too.
constexpr const char* kUsage =
    "usage: pellix-dev-backend [--port N] [--web-port N] [--out DIR] [--data DIR]\n"
    "                          [--dev-token TOKEN] [--min-version X.Y.Z]\n"
    "                          [--feature-flag NAME=true|false]...\n"
    "                          [--processing-seconds N] [--transcript FILE]\n"
    "  --port        API port (default 8000)\n"
    "  --web-port    port of the web application's pages (default 3118)\n"
    "  --out         the web application's static export (default ./out)\n"
    "  --data        where each meeting's WAV file goes (default ./dev-backend-data)\n"
    "  --dev-token   the development user's token (default pellix-dev-token)\n"
    "  --min-version lowest supported program version (default 1.0.0)\n"
    "  --feature-flag sets one of the user's feature flags (default ask_pellix_panel=true)\n"
    "  --processing-seconds how long a finalized meeting is processing before it is completed\n"
    "                (default 10; 0: until the control request /__control/meetings/ID/complete)\n"
    "  --transcript  a text file: the transcript of every completed meeting that has none of\n"
    "                its own (default: none)\n";

// Accepts 1 to 65535 and ends the program with code 2 otherwise. *end catches trailing text such
// as "8080x". The empty string needs its own test because there *end is already the terminator. A
// number too large for long comes back as LONG_MAX and fails the range test.
int parse_port(const std::string& text) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 1 || value > 65535) {
    std::cerr << "invalid port: " << text << "\n" << kUsage;
    std::exit(2);
  }
  return static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv) {
  using dev_backend::DevBackend;
  using dev_backend::DevBackendOptions;
  using dev_backend::WebHost;

  int port = 8000;
  int web_port = 3118;
  std::filesystem::path out_dir = "out";
  DevBackendOptions options;
  options.data_dir = "dev-backend-data";
  options.processing_time = std::chrono::seconds(10);
  // Each flag takes the next argument as its value, whatever it looks like: "--out --data" sets
  // the directory to "--data". Only the help flags stand alone, so they are handled before the
  // check for a value. A repeated flag overrides the earlier one.
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (i + 1 >= argc) {
      std::cerr << "missing value for " << flag << "\n" << kUsage;
      return 2;
    }
    const std::string value = argv[++i];
    if (flag == "--port")
      port = parse_port(value);
    else if (flag == "--web-port")
      web_port = parse_port(value);
    else if (flag == "--out")
      out_dir = value;
    else if (flag == "--data")
      options.data_dir = value;
    else if (flag == "--dev-token")
      options.dev_token = value;
    else if (flag == "--min-version")
      options.min_version = value;
    else if (flag == "--feature-flag" && (value.ends_with("=true") || value.ends_with("=false"))) {
      // Splits at the last "=", so a name may contain one itself: "a=b=true" sets "a=b" to true.
      const auto at = value.rfind('=');
      options.feature_flags[value.substr(0, at)] = value.substr(at + 1) == "true";
    } else if (flag == "--processing-seconds") {
      char* end = nullptr;
      const long seconds = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || seconds < 0 || seconds > 86400) {
        std::cerr << "invalid --processing-seconds: " << value << "\n" << kUsage;
        return 2;
      }
      // Without a processing time, status_of never completes a meeting by the clock; only the
      // control request does.
      if (seconds == 0)
        options.processing_time.reset();
      else
        options.processing_time = std::chrono::seconds(seconds);
    } else if (flag == "--transcript") {
      std::ifstream in(value, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      // Opening an empty file succeeds, so emptiness is tested separately. It has to be refused
      // because an empty default_transcript means that there is no default.
      if (!in || text.str().empty()) {
        std::cerr << "cannot read the transcript file " << value << "\n";
        return 2;
      }
      options.default_transcript = text.str();
    } else {
      std::cerr << "unknown flag: " << flag << "\n" << kUsage;
      return 2;
    }
  }

  // Declared before the servers, so it outlives them: their threads log through the lambda, which
  // holds it by reference. The lock keeps lines from different threads apart.
  std::mutex out_mutex;
  const auto log = [&out_mutex](const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::cout << "[dev-backend] " << line << std::endl;
  };
  options.log = log;
  // Set after the loop, when the final web port is known. Authorisation addresses are built from
  // it.
  options.web_app_base_url = "http://127.0.0.1:" + std::to_string(web_port);

  // Block the stop signals before any thread starts, so that only sigwait below sees them.
  sigset_t signals;
  // Threads inherit the signal mask of the thread that starts them, so blocking here covers the
  // servers' threads too. An unblocked SIGINT would by default end the process without the stop
  // calls below.
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    if (!std::filesystem::is_directory(out_dir))
      log("warning: " + out_dir.string() + " is not a directory; every page will be 404");
    // Created before the web host, whose callback refers to it, and therefore destroyed after it.
    DevBackend backend(options);
    WebHost web(out_dir, log,
                [&backend](const std::string& flow) { return backend.open_authorization(flow); });
    backend.start(port);
    web.start(web_port);
    log("API on " + backend.base_url() + ", pages on " + options.web_app_base_url + " from " +
        out_dir.string() + ", meeting audio in " + options.data_dir.string());
    int received = 0;
    // Main waits here while the servers run, until a blocked signal is pending.
    sigwait(&signals, &received);
    log("stopping");
    // The pages stop first, since opening an authorisation address calls into the back end.
    web.stop();
    backend.stop();
  } catch (const std::exception& e) {
    // Failures while setting up or starting end with 1; a bad command line ends with 2.
    std::cerr << "pellix-dev-backend: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
