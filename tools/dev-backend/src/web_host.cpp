/*
 * Serves a directory of static files over HTTP on the loopback address, from a thread of its own.
 * start() binds the port and launches the thread, and stop(), which the destructor also calls,
 * ends and joins it. A request first goes to the authorize callback if one is set and the path is
 * its own; otherwise it is mapped to a file below the root, then to that directory's index.html,
 * and last to the 404 page.
 */
#include <httplib.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "dev_backend/dev_backend.h"

namespace dev_backend {
namespace {

namespace fs = std::filesystem;

std::string content_type_of(const fs::path& path) {
  static const std::map<std::string, std::string> kTypes{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".webmanifest", "application/manifest+json"},
      {".wasm", "application/wasm"}};
  // Only the last extension counts, and its case matters: "app.js.map" is found as ".map", while
  // "A.PNG" falls back to the generic binary type.
  const auto it = kTypes.find(path.extension().string());
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

// An empty file gives an empty string, so it is served with 200; nullopt means the file could not
// be opened.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

WebHost::WebHost(fs::path root, std::function<void(const std::string&)> log, Authorize authorize)
    : root_(std::move(root)),
      log_(std::move(log)),
      authorize_(std::move(authorize)),
      server_(std::make_unique<httplib::Server>()) {
  server_->set_keep_alive_timeout(1);
  server_->Get(".*",
               [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
  if (log_) {
    // The path only: a sign-in page's query carries its one-time code.
    server_->set_logger([log = log_](const httplib::Request& req, const httplib::Response& res) {
      log("web " + req.method + " " + req.path + " -> " + std::to_string(res.status));
    });
  }
}

WebHost::~WebHost() { stop(); }

int WebHost::start(int port) {
  // A joinable thread means an earlier start() has not been stopped; assigning over it would
  // terminate the program.
  if (thread_.joinable()) throw std::runtime_error("WebHost already runs");
  const int bound = port == 0 ? server_->bind_to_any_port("127.0.0.1")
                              : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
  // A failed bind arrives here as -1 from either branch.
  if (bound <= 0) throw std::runtime_error("cannot bind 127.0.0.1:" + std::to_string(port));
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return bound;
}

// Does nothing when no thread runs, so an explicit stop() followed by the destructor is fine.
void WebHost::stop() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

void WebHost::serve(const httplib::Request& req, httplib::Response& res) const {
  if (authorize_ && req.path == kDevAuthorizePath) {
    auto [status, page] = authorize_(req.get_param_value("flow"));
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::move(page), "text/html; charset=utf-8");
    return;
  }
  // req.path is already percent-decoded; keep every lookup inside root_.
  const fs::path relative = fs::path(req.path).relative_path();
  // A NUL byte would cut the name short in system calls, and a ".." part could climb out of the
  // root; either one leads straight to the 404 answer.
  bool safe = req.path.find('\0') == std::string::npos;
  for (const auto& part : relative) safe = safe && part != "..";
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(root_, ec);
  // Compares resolved paths part by part, so a symbolic link that leads out of the root is
  // refused, and "/srv/out-old" does not count as inside "/srv/out".
  const auto inside = [&](const fs::path& candidate) {
    const fs::path real = fs::weakly_canonical(candidate, ec);
    const auto [r, c] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    return !ec && r == root.end();
  };
  if (safe) {
    // For "/auth/desktop" the first candidate is a directory and is skipped, and the index.html in
    // it is served.
    for (const fs::path& candidate : {root_ / relative, root_ / relative / "index.html"}) {
      if (!fs::is_regular_file(candidate, ec) || !inside(candidate)) continue;
      if (auto body = read_file(candidate)) {
        res.status = 200;
        res.set_content(std::move(*body), content_type_of(candidate));
        return;
      }
    }
  }
  res.status = 404;
  if (auto page = read_file(root_ / "404.html"))
    res.set_content(std::move(*page), "text/html; charset=utf-8");
  else
    res.set_content("Not Found", "text/plain; charset=utf-8");
}

}  // namespace dev_backend
