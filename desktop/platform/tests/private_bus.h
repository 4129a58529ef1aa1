// A private message bus (a real dbus-daemon) and stand-in services on it, for the tests of the
// seams that talk GDBus.
#pragma once

#include <gio/gio.h>
#include <signal.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/gobject.h"

namespace platform_test {

// A private dbus-daemon for one test, stopped with it.
class PrivateBus {
 public:
  PrivateBus() {
    FILE* out = ::popen(
        "dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1 "
        "2>/dev/null",
        "r");
    if (!out) return;
    std::array<char, 512> line{};
    if (std::fgets(line.data(), line.size(), out)) address_ = trim(line.data());
    if (std::fgets(line.data(), line.size(), out)) pid_ = std::atoi(line.data());
    ::pclose(out);
  }
  ~PrivateBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }
  bool running() const { return !address_.empty() && pid_ > 0; }

  // A new connection to the bus at `address`; with `name`, it owns that name first (none
  // where another does). Its signals and calls are served in the thread-default main context
  // of the thread that connects.
  static base::GObjectPtr<GDBusConnection> connect(const std::string& address,
                                                   const char* name = nullptr) {
    base::GObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
    if (bus && name && !own_name(bus.get(), name)) return base::GObjectPtr<GDBusConnection>();
    return bus;
  }
  // Whether `bus` became the primary owner of `name` (no queueing, no replacing).
  static bool own_name(GDBusConnection* bus, const char* name) {
    base::GVariantPtr reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr));
    guint32 code = 0;
    if (reply) g_variant_get(reply.get(), "(u)", &code);
    return code == 1;
  }
  base::GObjectPtr<GDBusConnection> connect(const char* name = nullptr) const {
    return connect(address_, name);
  }

 private:
  static std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  std::string address_;
  int pid_ = -1;
};

// A stand-in service on the bus at `address`, on a thread and main context of its own: it owns
// `name` and serves the first interface of `xml` at `path`, each call handed to `on_call` on
// that thread. The constructor returns once it serves (or could not connect or own the name).
class FakeBusService {
 public:
  using Handler =
      std::function<void(const gchar* method, GVariant* params, GDBusMethodInvocation*)>;

  FakeBusService(const std::string& address, const char* name, const char* path, const char* xml,
                 Handler on_call)
      : on_call_(std::move(on_call)) {
    thread_ = std::thread([this, address, name, path, xml] { run(address, name, path, xml); });
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return ready_; });
  }
  ~FakeBusService() {
    base::quit_loop_on(context_, loop_);
    thread_.join();
  }
  FakeBusService(const FakeBusService&) = delete;
  FakeBusService& operator=(const FakeBusService&) = delete;

  bool owns_name() const { return owned_; }

 private:
  void run(const std::string& address, const char* name, const char* path, const char* xml) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    base::GObjectPtr<GDBusConnection> bus = PrivateBus::connect(address);
    if (bus) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
      static const GDBusInterfaceVTable vtable = {&FakeBusService::dispatch, nullptr, nullptr, {}};
      g_dbus_connection_register_object(bus.get(), path, info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      g_dbus_node_info_unref(info);
      owned_ = PrivateBus::own_name(bus.get(), name);
    }
    {
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    bus.reset();
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  static void dispatch(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                       gpointer self) {
    static_cast<FakeBusService*>(self)->on_call_(method, params, invocation);
  }

  const Handler on_call_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  bool owned_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ready_ = false;
};

}  // namespace platform_test
