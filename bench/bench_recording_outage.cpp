// Resident memory of a whole recording through a back-end outage, beside the same recording
// with a healthy back end. Each run drives the recording service as the program does (the
// recording controller, its pipeline and chunk sender, the real HTTP client and the retry
// passes) from a fake capture host fed in real time with a tone on both sources, against the
// development back end on loopback: in the outage run it answers 503 to every chunk, in the
// healthy run it stores them. Each run is a process of its own (the back end another one, so
// that its buffers do not count), and reads its VmRSS every 5 s from the third chunk on; the
// figure is the slope of a least-squares line through those readings, in MB per recorded
// minute. The ratio outage / healthy is printed last.
//
//   bench_recording_outage              4 recorded minutes per run (a short check)
//   bench_recording_outage --minutes 10 a 10-minute outage
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_stores.h"
#include "base/log.h"
#include "container.h"
#include "dev_backend/dev_backend.h"
#include "platform/fake/recording_sleep_inhibitor.h"
#include "platform/fake_audio_host.h"
#include "services/auth_service.h"
#include "services/recording_service/recording_controller.h"
#include "services/recording_service/recording_service.h"
#include "services/transcription_service.h"
#include "support/fake_window_services.h"
#include "support/headless_app.h"
#include "utils/api_urls.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChunkPath = "/api/meetings/*/stream-chunk/";

long vm_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

struct TempTree {
  TempTree() {
    std::string templ = (fs::temp_directory_path() / "pellix-bench-recording-XXXXXX").string();
    path = fs::path(::mkdtemp(templ.data()));
  }
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// The development back end in a child process (forked before any thread exists), refusing
// every chunk with 503 when `outage`. Answers its base URL; the child ends when `lifetime`
// reaches end of file.
std::optional<std::string> fork_back_end(const fs::path& data_dir, bool outage, int& lifetime,
                                         pid_t& child) {
  int url_pipe[2];
  int life_pipe[2];
  if (::pipe(url_pipe) != 0 || ::pipe(life_pipe) != 0) return std::nullopt;
  child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(url_pipe[0]);
    ::close(life_pipe[1]);
    dev_backend::DevBackendOptions options;
    options.data_dir = data_dir;
    dev_backend::DevBackend backend(std::move(options));
    backend.start(0);  // an ephemeral loopback port
    if (outage) backend.set_override(kChunkPath, dev_backend::ScriptedResponse::respond(503, "{}"));
    const std::string url = backend.base_url() + "\n";
    if (::write(url_pipe[1], url.data(), url.size()) != static_cast<ssize_t>(url.size()))
      ::_exit(1);
    char byte = 0;
    while (::read(life_pipe[0], &byte, 1) > 0) {
    }
    backend.stop();
    ::_exit(0);
  }
  ::close(url_pipe[1]);
  ::close(life_pipe[0]);
  lifetime = life_pipe[1];
  std::string url;
  char c = 0;
  while (::read(url_pipe[0], &c, 1) == 1 && c != '\n') url += c;
  ::close(url_pipe[0]);
  if (url.empty()) return std::nullopt;
  return url;
}

// One recording of `minutes`; the slope of VmRSS in MB per recorded minute, none on failure.
std::optional<double> record(const fs::path& root, const std::string& base_url, double minutes) {
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  pellix_test::HeadlessApp app(pellix_test::four_window_context(), [](shell::Builder&) {});
  if (!app.ok()) {
    std::fprintf(stderr, "headless app: %s\n", app.error().c_str());
    return std::nullopt;
  }
  auto client = platform::HttpClient::create({.connect_timeout = std::chrono::milliseconds(2000)});
  if (!client.ok()) return std::nullopt;
  auto container = app_lib::Container::create(std::move(client).value());
  app_lib::StoredAuthData signed_in;
  signed_in.user_token = dev_backend::DevBackendOptions{}.dev_token;
  if (!container->auth_service->save_auth_data(app_lib::auth_store(app.handle()), signed_in).ok())
    return std::nullopt;
  container->bind_application(app.handle());
  container->api_urls->set_api(base_url);
  // The program's own time-outs, back-offs and retry passes.
  auto transcription = std::make_shared<app_lib::TranscriptionService>(
      container->auth_service->client(), [token = container->user_token] { return token->load(); },
      [urls = container->api_urls] { return urls->api(); });
  container->transcription_service = transcription;
  container->recording_service =
      std::make_shared<app_lib::RecordingService>(container->app_state, transcription);
  auto host = std::make_shared<platform::FakeAudioHost>();
  host->set_devices({platform::FakeDeviceScript::input("Desk Mic"),
                     platform::FakeDeviceScript::output("Speakers")});
  host->set_default_input("Desk Mic");
  host->set_default_output("Speakers");
  app_lib::recording_service::RecordingOptions options;
  options.audio_host = [host] { return host; };
  options.sleep_inhibitor = std::make_shared<platform::fake::RecordingSleepInhibitor>();
  options.api_base_url = [base_url] { return base_url; };
  container->recording = std::make_shared<app_lib::recording_service::RecordingController>(
      container->recording_service, options);
  app.handle().manage(container);
  if (!app_lib::install_window_services(app.handle(),
                                        std::make_shared<pellix_test::FakeWindowServices>()))
    return std::nullopt;

  if (auto started = container->recording->start_recording(app.handle()); !started.ok()) {
    std::fprintf(stderr, "start: %s\n", started.error().to_string().c_str());
    return std::nullopt;
  }
  // The stream threads build the two streams shortly after the start, in either order.
  std::shared_ptr<platform::FakeStream> mic, system;
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       (!mic || !system) && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms)) {
    for (const auto& stream : host->streams()) {
      if (!stream->closed()) (stream->loopback() ? system : mic) = stream;
    }
  }
  if (!mic || !system || !mic->wait_playing(5s) || !system->wait_playing(5s)) {
    std::fprintf(stderr, "the capture streams did not play\n");
    return std::nullopt;
  }

  // 10 ms buffers of 48 kHz stereo, paced by the clock as a live source.
  const auto begin = std::chrono::steady_clock::now();
  const long buffers = std::lround(minutes * 60.0 * 100.0);
  std::vector<float> a(960), b(960);
  std::vector<std::pair<double, double>> readings;  // (recorded minutes, VmRSS MB)
  std::uint64_t frame = 0;
  for (long k = 0; k < buffers; ++k) {
    for (int i = 0; i < 480; ++i, ++frame) {
      const double t = static_cast<double>(frame) / 48000.0;
      a[2 * i] = a[2 * i + 1] = static_cast<float>(0.4 * std::sin(2 * M_PI * 440.0 * t));
      b[2 * i] = b[2 * i + 1] = static_cast<float>(0.4 * std::sin(2 * M_PI * 1000.0 * t));
    }
    mic->deliver(a);
    system->deliver(b);
    const double recorded_s = static_cast<double>(k + 1) / 100.0;
    // From the third chunk on (the allocator settles over the first retries), every 5 s.
    if (recorded_s >= 91.0 && (k + 1) % 500 == 0) {
      readings.emplace_back(recorded_s / 60.0, static_cast<double>(vm_rss_kib()) / 1024.0);
    }
    std::this_thread::sleep_until(begin + std::chrono::milliseconds(10 * (k + 1)));
  }
  if (readings.size() < 2) {
    std::fprintf(stderr, "too few readings\n");
    return std::nullopt;
  }
  double mx = 0, my = 0;
  for (const auto& [x, y] : readings) {
    mx += x;
    my += y;
  }
  mx /= static_cast<double>(readings.size());
  my /= static_cast<double>(readings.size());
  double sxy = 0, sxx = 0;
  for (const auto& [x, y] : readings) {
    sxy += (x - mx) * (y - my);
    sxx += (x - mx) * (x - mx);
  }
  std::fprintf(stderr, "  VmRSS %.1f MB at the third chunk, %.1f MB at the end; by minute:",
               readings.front().second, readings.back().second);
  for (std::size_t i = 0; i < readings.size(); i += 12)
    std::fprintf(stderr, " %.1f", readings[i].second);
  std::fprintf(stderr, "\n");
  return sxx > 0 ? sxy / sxx : 0.0;
}

// One run in a process of its own; its slope, none on failure.
std::optional<double> run(const fs::path& root, bool outage, double minutes) {
  int result[2];
  if (::pipe(result) != 0) return std::nullopt;
  const pid_t measurer = ::fork();
  if (measurer < 0) return std::nullopt;
  if (measurer == 0) {
    ::close(result[0]);
    int lifetime = -1;
    pid_t backend = -1;
    const auto url = fork_back_end(root / "backend", outage, lifetime, backend);
    if (!url) ::_exit(2);
    // PELLIX_BENCH_LOG=1: the recording's log on standard output.
    const bool logged = std::getenv("PELLIX_BENCH_LOG") != nullptr;
    if (!base::log::init({.to_stdout = logged,
                          .file = std::nullopt,
                          .level = logged ? base::log::Level::info : base::log::Level::error})
             .ok())
      ::_exit(1);
    const auto slope = record(root, *url, minutes);
    ::close(lifetime);
    int status = 0;
    ::waitpid(backend, &status, 0);
    if (!slope) ::_exit(3);
    if (::write(result[1], &*slope, sizeof(double)) != sizeof(double)) ::_exit(4);
    // The recording is left as it is: the process ends here, its audio on disk.
    ::_exit(0);
  }
  ::close(result[1]);
  double slope = 0;
  const bool read = ::read(result[0], &slope, sizeof slope) == sizeof slope;
  ::close(result[0]);
  int status = 0;
  ::waitpid(measurer, &status, 0);
  if (!read) {
    std::fprintf(stderr, "  the run ended with status %d (signal %d)\n",
                 WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                 WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return std::nullopt;
  }
  return slope;
}

}  // namespace

int main(int argc, char** argv) {
  double minutes = 4.0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--minutes") == 0) minutes = std::atof(argv[i + 1]);
  }
  if (minutes < 2.0) {
    std::fprintf(stderr, "usage: bench_recording_outage [--minutes N], N >= 2\n");
    return 2;
  }
  TempTree outage_tree, healthy_tree;
  std::fprintf(stderr, "outage run (%.1f recorded minutes, every chunk answered 503)\n", minutes);
  const auto outage = run(outage_tree.path, true, minutes);
  std::fprintf(stderr, "healthy run (%.1f recorded minutes)\n", minutes);
  const auto healthy = run(healthy_tree.path, false, minutes);
  if (!outage || !healthy) {
    std::fprintf(stderr, "a run failed\n");
    return 1;
  }
  std::printf(
      "recording of %.1f minutes: VmRSS %+.2f MB per minute through the outage, %+.2f MB per "
      "minute with a healthy back end; ratio %.2f\n",
      minutes, *outage, *healthy, *healthy != 0.0 ? *outage / *healthy : 0.0);
  return 0;
}
