// LoopbackServer: a cpp-httplib server on 127.0.0.1 with a free port, run on its own thread,
// that records every request it answers. A class derived from it whose handlers read its own
// members calls stop() in its destructor, so that no handler runs after they are gone.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pellix_test {

struct RecordedRequest {
  std::string method;
  std::string path;  // with the query
  std::multimap<std::string, std::string> headers;
  std::string body;

  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return {};
  }
};

class LoopbackServer {
 public:
  // A plain HTTP server.
  LoopbackServer() : server_(std::make_unique<httplib::Server>()) { start(); }
  // An HTTPS server with the given PEM certificate and key files.
  LoopbackServer(const std::string& cert_file, const std::string& key_file)
      : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())),
        tls_(true) {
    start();
  }
  ~LoopbackServer() { stop(); }

  void stop() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  httplib::Server& server() { return *server_; }
  int port() const { return port_; }
  std::string base_url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Waits until at least `count` requests were recorded.
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
  }

 private:
  void start() {
    // Recorded once the request has been handled and before its answer is written, so a
    // client that has its answer always finds its request in the record.
    server_->set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      RecordedRequest r{req.method, req.target, {}, req.body};
      for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(r));
      cv_.notify_all();
    });
    // One request per connection: stopping never waits for an idle keep-alive connection.
    server_->set_keep_alive_max_count(1);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace pellix_test
