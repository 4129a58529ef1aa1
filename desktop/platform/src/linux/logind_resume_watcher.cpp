/*
 * Calls back when logind announces the end of a sleep. start() spawns a thread that connects,
 * subscribes to the signal and runs a GLib loop until the destructor quits it. A promise carries
 * the outcome of the connection back, so start() returns only once the subscription is in place or
 * the connection has failed.
 */
#include <gio/gio.h>

#include <future>
#include <thread>

#include "base/gobject.h"
#include "logind_bus.h"
#include "platform/resume_watcher.h"

namespace platform {
namespace {

// The watcher's thread runs a main context of its own, on which the bus delivers the signal.
class LogindResumeWatcher final : public ResumeWatcher {
 public:
  LogindResumeWatcher(ResumeCallback on_resumed, std::string bus_address)
      : on_resumed_(std::move(on_resumed)), bus_address_(std::move(bus_address)) {}

  // Starts the thread; the error when the bus cannot be reached.
  base::Status<std::string> start() {
    std::promise<std::string> started;
    auto result = started.get_future();
    thread_ = std::thread([this, &started] { run(started); });
    std::string error = result.get();
    // An empty string means success. On failure run() never enters its loop, so the join is short,
    // and it leaves the thread unjoinable, which makes the destructor return early.
    if (!error.empty()) {
      thread_.join();
      return base::Err(std::move(error));
    }
    return base::ok();
  }

  ~LogindResumeWatcher() override {
    if (!thread_.joinable()) return;
    base::quit_loop_on(context_, loop_);
    // The callback uses this object's members, so the thread must end before they do. The watcher
    // must not be destroyed from inside its own callback, as the thread would then join itself.
    thread_.join();
  }

 private:
  void run(std::promise<std::string>& started) {
    context_ = g_main_context_new();
    // GDBus delivers a signal on the context that is the thread's default at the time of
    // subscribing, so this push must come before the subscription.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    auto connected = logind::connect(bus_address_);
    if (!connected.ok()) {
      started.set_value(connected.error());
    } else {
      base::GObjectPtr<GDBusConnection> bus = std::move(connected).value();
      // The sender is the name's owner: on the system bus only logind may own it.
      const guint subscription = g_dbus_connection_signal_subscribe(
          bus.get(), logind::kBusName, logind::kManagerInterface, "PrepareForSleep",
          logind::kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &LogindResumeWatcher::on_signal,
          this, nullptr);
      started.set_value({});
      g_main_loop_run(loop_);
      g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
      bus.reset();
    }
    // Whatever the bus still queued for this context is dropped with it.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* params, gpointer self_ptr) {
    auto* self = static_cast<LogindResumeWatcher*>(self_ptr);
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
    gboolean going_to_sleep = TRUE;
    g_variant_get(params, "(b)", &going_to_sleep);
    // The signal carries true before the sleep and false after it, so only false is a resume. The
    // running check keeps signals dispatched by the final drain, after the loop was quit, from
    // reaching the callback.
    if (!going_to_sleep && g_main_loop_is_running(self->loop_)) self->on_resumed_();
  }

  const ResumeCallback on_resumed_;
  const std::string bus_address_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
};

}  // namespace

base::Result<std::unique_ptr<ResumeWatcher>, std::string> watch_logind_resume(
    ResumeCallback on_resumed, std::string bus_address) {
  auto watcher =
      std::make_unique<LogindResumeWatcher>(std::move(on_resumed), std::move(bus_address));
  if (auto started = watcher->start(); !started.ok()) return base::Err(std::move(started).error());
  return std::unique_ptr<ResumeWatcher>(std::move(watcher));
}

}  // namespace platform
