// Peak memory of downloading one large update package (128 MiB over loopback HTTP), two ways
// in the same run:
//   file     Updater::download: the body streamed into an unnamed file and verified over it
//   memory   the body kept whole in the answer and verified there (the updater's former way)
// Each figure is the rise of the process's peak resident set (VmHWM, reset between the runs
// through /proc/self/clear_refs) over its resident set before the run. The ratio file / memory
// is printed last.
#include <httplib.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/http_client.h"
#include "services/updater/minisign.h"
#include "services/updater/updater.h"

namespace {

namespace fs = std::filesystem;
using app_lib::minisign::base64_encode;

constexpr std::size_t kPackageBytes = 128u << 20;
constexpr std::size_t kPiece = 64u << 10;

// The package's bytes at `offset`, made on the fly so that the server holds none of it.
void fill(char* out, std::size_t offset, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char>(((offset + i) * 131) >> 3);
}

// A minisign signature file (prehashed) over the package, with the release's trusted comment.
std::string sign_package(const unsigned char* secret_key, const std::string& key_id) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::string piece(kPiece, '\0');
  for (std::size_t offset = 0; offset < kPackageBytes; offset += kPiece) {
    fill(piece.data(), offset, kPiece);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(piece.data()), kPiece);
  }
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state, hash, sizeof(hash));
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, hash, sizeof(hash), secret_key);
  const std::string sig_text(reinterpret_cast<const char*>(sig), sizeof(sig));
  const std::string comment = "timestamp:1\tfile:pkg.bin\tversion:1.2.0";
  const std::string global_message = sig_text + comment;
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr,
                       reinterpret_cast<const unsigned char*>(global_message.data()),
                       global_message.size(), secret_key);
  return "untrusted comment: bench\n" + base64_encode("ED" + key_id + sig_text) +
         "\ntrusted comment: " + comment + "\n" +
         base64_encode(std::string(reinterpret_cast<const char*>(global), sizeof(global))) + "\n";
}

// A field of /proc/self/status in KiB.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return -1;
}

// Runs `work` and answers the rise of the peak resident set over the resident set before, in KiB.
template <class Work>
long peak_rise(Work work) {
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from the current size
  const long before = status_kib("VmRSS");
  work();
  return status_kib("VmHWM") - before;
}

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(public_key, secret_key);
  std::string key_id(8, '\0');
  randombytes_buf(key_id.data(), key_id.size());
  const std::string pubkey = base64_encode(
      "untrusted comment: bench\n" +
      base64_encode("Ed" + key_id + std::string(reinterpret_cast<const char*>(public_key), 32)) +
      "\n");
  const std::string signature = base64_encode(sign_package(secret_key, key_id));

  httplib::Server server;
  server.Get("/pkg.bin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kPackageBytes, "application/octet-stream",
                             [](size_t offset, size_t length, httplib::DataSink& sink) {
                               static thread_local std::string piece(kPiece, '\0');
                               const std::size_t n = std::min(length, kPiece);
                               fill(piece.data(), offset, n);
                               return sink.write(piece.data(), n);
                             });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  std::string temp = (fs::temp_directory_path() / "pellix-bench-download-XXXXXX").string();
  const fs::path dir = ::mkdtemp(temp.data());
  auto http = platform::HttpClient::create_default();
  auto updater = app_lib::updater::Updater::create(
      {{base + "/check"}, pubkey, /*dangerous_insecure_transport_protocol=*/true},
      {"linux", "x86_64", "1.1.0", {}, dir / "updates"}, http);
  if (!updater.ok()) {
    std::fprintf(stderr, "updater: %s\n", updater.error().c_str());
    return 1;
  }
  app_lib::updater::Update update;
  update.current_version = "1.1.0";
  update.version = "1.2.0";
  update.download_url = base + "/pkg.bin";
  update.signature = signature;

  bool ok = true;
  const long file = peak_rise([&] {
    auto package = updater->download(update);
    if (!package.ok()) std::fprintf(stderr, "file: %s\n", package.error().c_str());
    ok = ok && package.ok() && package->size() == kPackageBytes;
  });
  const long memory = peak_rise([&] {
    platform::HttpRequest request;
    request.url = update.download_url;
    request.max_body = kPackageBytes;
    request.accept_compressed = false;
    auto answer = http->send(request);
    auto key = app_lib::minisign::decode_public_key(pubkey);
    auto sig = app_lib::minisign::decode_signature(signature);
    ok = ok && answer.ok() && answer->body.size() == kPackageBytes && key.ok() && sig.ok() &&
         app_lib::minisign::verify(*key, *sig, answer->body).ok();
  });
  server.stop();
  listener.join();
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!ok) {
    std::fprintf(stderr, "a download failed\n");
    return 1;
  }
  std::printf("package download, %zu MiB       peak RSS rise\n", kPackageBytes >> 20);
  std::printf("file    (streamed, verified on disk)  %8.1f MiB\n",
              static_cast<double>(file) / 1024);
  std::printf("memory  (held whole, verified there)  %8.1f MiB\n",
              static_cast<double>(memory) / 1024);
  std::printf("ratio file / memory                   %8.3f\n",
              memory > 0 ? static_cast<double>(file) / static_cast<double>(memory) : 0.0);
  return 0;
}
