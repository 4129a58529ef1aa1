// Resident memory through a five-minute back-end outage, two ways in the same run:
//   write-ahead  the real delivery path: ten 30-second 16 kHz chunks written ahead at the cut
//                and handed to the chunk sender, against the development back end on loopback
//                answering 503 to every chunk; each waits in the queue as a file
//   memory       the same ten chunks held as samples in a plain std::vector (the former way)
// Each figure is the rise of VmRSS from before the chunks to after the last one is queued,
// per minute of recorded audio (read after malloc_trim). The ratio write-ahead / memory is printed
// last. The back end runs in a child process, so that its own buffers (it reads every refused
// upload whole) do not count as the program's.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_stores.h"
#include "base/channel.h"
#include "base/log.h"
#include "dev_backend/dev_backend.h"
#include "services/auth_service.h"
#include "services/recording_service/chunk_delivery.h"
#include "services/recording_service/pipeline_core.h"
#include "services/transcription_service.h"
#include "support/headless_app.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app_lib::recording_service::ChunkDelivery;

constexpr std::size_t kChunkSamples = 30 * 16000;  // one 30-second chunk at 16 kHz
constexpr int kChunks = 10;                        // five minutes
constexpr double kRecordedMinutes = kChunks * 30.0 / 60.0;
constexpr const char* kChunkPath = "/api/meetings/*/stream-chunk/";

// The resident set in KiB, once the allocator has handed back what nobody holds (the same for
// both runs), so that the figure is what is kept, not what malloc caches.
long vm_rss_kib() {
  ::malloc_trim(0);
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// A chunk of speech-like, non-repeating samples (nothing a page could share).
std::vector<float> make_chunk(int index) {
  std::vector<float> samples(kChunkSamples);
  std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(index);
  for (auto& s : samples) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s = static_cast<float>(static_cast<std::int32_t>(x >> 16) - 32768) / 32768.0f;
  }
  return samples;
}

double mb_per_minute(long rise_kib) {
  return static_cast<double>(rise_kib) / 1024.0 / kRecordedMinutes;
}

struct TempTree {
  TempTree() {
    std::string templ = (fs::temp_directory_path() / "pellix-bench-outage-XXXXXX").string();
    path = fs::path(::mkdtemp(templ.data()));
  }
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// The write-ahead path through the outage; the VmRSS rise in KiB, none when the run failed.
std::optional<long> write_ahead_rise(const fs::path& root, const std::string& base_url) {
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
  auto auth = std::make_shared<app_lib::AuthService>(std::move(client).value());
  app_lib::StoredAuthData record;
  record.user_token = dev_backend::DevBackendOptions{}.dev_token;
  if (!auth->save_auth_data(app_lib::auth_store(app.handle()), record).ok()) return std::nullopt;

  app_lib::TranscriptionTimeouts timeouts;
  timeouts.send_chunk = 5s;
  timeouts.backoff_base = 0ms;
  auto token = std::make_shared<app_lib::StoredUserToken>(auth);
  token->bind(app_lib::auth_store(app.handle()));
  auto transcription = std::make_shared<app_lib::TranscriptionService>(
      auth->client(), [token] { return token->load(); }, [base_url] { return base_url; }, timeouts);
  auto state = std::make_shared<base::RwLock<app_lib::RecordingState>>();
  app_lib::recording_service::DeliveryOptions options;
  options.backoff_base = 0ms;
  auto delivery = std::make_shared<ChunkDelivery>(state, transcription, options);

  auto id = transcription->start_transcription_session(base_url);
  if (!id.ok()) {
    std::fprintf(stderr, "session: %s\n", id.error().to_string().c_str());
    return std::nullopt;
  }
  auto store = app_lib::ChunkStore::open(app.handle().paths().data, *id);
  if (!store.ok()) return std::nullopt;
  std::uint64_t generation = 0;
  {
    auto s = state->write();
    s->transcription_id = *id;
    s->chunk_store = *store;
    s->is_recording = true;
    generation = s->generation;
  }

  auto [chunk_tx, chunk_rx] =
      base::make_channel<app_lib::AudioChunk>(app_lib::recording_service::kChunkChannelCapacity);
  auto [done_tx, done_rx] = base::make_channel<app_lib::ChunksDrained>(1);
  std::jthread sender(
      [&, rx = std::move(chunk_rx), tx = std::move(done_tx)](std::stop_token stop) mutable {
        delivery->run_chunk_sender(app.handle(), generation, std::move(rx), std::move(tx), stop);
      });
  // Until `n` chunks wait in the queue and the sender has let go of the last one (it is then
  // idle on the channel).
  const auto wait_queued = [&](std::size_t n) {
    while (state->read()->failed_chunk_queue.size() < n) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(200ms);
  };

  // Three chunks through the refusing back end first: one sent at once, two queued behind it
  // after retry passes, so that both roads (the client's connection and buffers, the log, the
  // store's directory) are set up before the measurement starts. With fewer, the allocator's
  // one-time settling (about 2.4 MB handed back at the third chunk) lands inside the figure.
  constexpr std::size_t kWarmUp = 3;
  for (std::size_t i = 0; i < kWarmUp; ++i) {
    app_lib::AudioChunk warm{make_chunk(-1 - static_cast<int>(i)), false, {}, 0, {}};
    delivery->write_ahead(generation, warm);
    if (chunk_tx.send(std::move(warm)) != base::SendStatus::ok) return std::nullopt;
    wait_queued(i + 1);
  }

  const long before = vm_rss_kib();
  for (int i = 0; i < kChunks; ++i) {
    // As the pipeline does at the cut: written ahead, then handed to the sender.
    app_lib::AudioChunk chunk{make_chunk(i), i + 1 == kChunks, {}, 0, {}};
    delivery->write_ahead(generation, chunk);
    if (chunk_tx.send(std::move(chunk)) != base::SendStatus::ok) return std::nullopt;
  }
  wait_queued(kWarmUp + kChunks);
  const long after = vm_rss_kib();

  sender.request_stop();
  { auto closed = std::move(chunk_tx); }
  (void)done_rx.recv_for(30s);
  return after - before;
}

// The same chunks kept in memory, as the queue held them before.
long in_memory_rise() {
  const long before = vm_rss_kib();
  std::vector<app_lib::FailedChunk> held;
  for (int i = 0; i < kChunks; ++i) {
    app_lib::FailedChunk chunk;
    chunk.samples = make_chunk(i);
    chunk.sample_count = chunk.samples.size();
    held.push_back(std::move(chunk));
  }
  const long after = vm_rss_kib();
  // Keeps the chunks alive (and their pages touched) up to the reading above.
  volatile float sink = held.back().samples.back();
  (void)sink;
  return after - before;
}

// The development back end, refusing every chunk with 503, in a child process forked before
// any thread exists. Answers its base URL; the child ends when `lifetime` reaches end of file.
std::optional<std::string> fork_back_end(const fs::path& data_dir, int& lifetime, pid_t& child) {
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
    backend.set_override(kChunkPath, dev_backend::ScriptedResponse::respond(503, "{}"));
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

}  // namespace

int main() {
  TempTree tree;
  int lifetime = -1;
  pid_t child = -1;
  const auto base_url = fork_back_end(tree.path / "backend", lifetime, child);
  if (!base_url) {
    std::fprintf(stderr, "the back end did not start\n");
    return 1;
  }
  if (!base::log::init({.to_stdout = false, .file = std::nullopt, .level = base::log::Level::error})
           .ok())
    return 1;
  const auto started = std::chrono::steady_clock::now();
  const std::optional<long> rise = write_ahead_rise(tree.path, *base_url);
  ::close(lifetime);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!rise) {
    std::fprintf(stderr, "the write-ahead run failed\n");
    return 1;
  }
  const long write_ahead = *rise;
  const long memory = in_memory_rise();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  base::log::shutdown();

  const double x = mb_per_minute(write_ahead);
  const double y = mb_per_minute(memory);
  std::printf(
      "outage of %.0f recorded minutes (%d chunks of 30 s at 16 kHz, every upload refused with "
      "503), %.1f s\n",
      kRecordedMinutes, kChunks, elapsed);
  std::printf("write-ahead: VmRSS %+ld KiB; memory: VmRSS %+ld KiB\n", write_ahead, memory);
  std::printf(
      "outage: %+.2f MB per recorded minute (write-ahead) vs %+.2f MB per minute held in memory; "
      "ratio %.3f\n",
      x, y, y != 0.0 ? x / y : 0.0);
  return 0;
}
