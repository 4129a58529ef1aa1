// The GTK 3 + WebKitGTK 4.1 backend.
//
// One WebKitWebContext per application serves the own origin through the custom scheme
// (registered secure and CORS-enabled). Each window is a GtkWindow holding one WebKitWebView
// with its own WebKitUserContentManager: the bridge and plug-in start scripts go in as
// document-start user scripts of the top frame, and invokes arrive through the script message
// handler with reply named after the application's bridge (WebKitGTK 2.40+). Events go to a
// page through one function of constant source that applies the page dispatcher to the
// JSON-encoded delivery, passed as its argument, and nothing else.
//
// One web process for all windows: the first window's view is the anchor, and every later view
// is created related to it, so that it shares the anchor's web process (each keeps its own
// content manager). When that process ends unexpectedly every view reports it; the host hears
// of it once and reloads every window.
//
// Ordered loads: while the anchor is shown and has not painted its first frame after its page
// loaded, windows created hidden hold their page back; they load once that frame is drawn (or
// when shown, or after kDeferredLoadLimit at the latest), so the first frame does not wait for
// their pages.
//
// Without a GPU render node the engine's compositing runs on software GL, where every frame
// costs several threads of rasterizing: the views then paint without accelerated compositing,
// which draws the same pages for a fraction of the CPU.
//
// Displays: X11 or Wayland, whichever GDK opened (run prefers X11, see prefer_x11_display). On
// a Wayland display the floating windows (kept above, undecorated) are layer-shell surfaces
// where the compositor offers wlr-layer-shell, placed by anchors and margins; elsewhere on
// Wayland the compositor places every window, and asking for a position logs that.
//
// The pages follow the desktop's light or dark choice, also where only the desktop portal
// knows it (desktop_appearance.h).
//
// Everything here runs on the UI thread except Backend::post. Signal handlers are connected
// with the window object as data and disconnected before the object goes away.
#include <dirent.h>
#include <gdk/gdkwayland.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "app_core.h"
#include "base/gobject.h"
#include "base/json.h"
#include "base/log.h"
#include "base/thread_annotations.h"
#include "desktop_appearance.h"
#include "shell/gtk.h"
#ifdef PELLIX_HAVE_LAYER_SHELL
#include <gtk-layer-shell.h>
#endif

namespace shell::gtk {

namespace {

constexpr std::string_view kLog = "shell::gtk";
// Marks the toplevels that are shell windows (the others are dialogs and menus).
constexpr const char* kShellWindowKey = "shell-window";
// How long a focus loss waits for the window manager to hand the focus on.
constexpr guint kFocusSettleMs = 150;
// The longest a hidden window waits for the anchor's first frame before loading anyway (a page
// that fails to load or a window that is never drawn must not keep the others blank).
constexpr guint kDeferredLoadLimitSeconds = 5;

using base::GCharPtr;
using base::GErrorPtr;
using base::GObjectPtr;
// 128 random bits as hex: the key only the bridge of a window's main frame holds.
std::string random_frame_key() {
  unsigned char bytes[16] = {};
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 15]);
  }
  return key;
}

// True when the engine's GL is a software rasterizer: the machine has no DRM render node (the
// device its GL runs on), or Mesa is told to rasterize in software.
bool software_gl_only() {
  if (const char* forced = std::getenv("LIBGL_ALWAYS_SOFTWARE");
      forced && *forced && std::strcmp(forced, "0") != 0) {
    return true;
  }
  DIR* dir = ::opendir("/dev/dri");
  if (!dir) return true;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strncmp(entry->d_name, "renderD", 7) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return !found;
}

std::string path_of(std::string_view url) {
  auto origin = origin_of(url);
  if (!origin) return "/";
  std::string_view rest = url.substr(url.find("://") + 3);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return "/";
  rest = rest.substr(slash);
  return std::string(rest.substr(0, rest.find_first_of("?#")));
}

// A pixbuf owning a copy of the icon's pixels.
GObjectPtr<GdkPixbuf> make_pixbuf(const RgbaIcon& icon) {
  const auto expected = static_cast<std::size_t>(icon.width) * icon.height * 4;
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != expected) return {};
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GObjectPtr<GdkPixbuf> pixbuf(
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width) * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

Monitor to_monitor(GdkMonitor* monitor) {
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  return Monitor{model ? model : "",
                 {geometry.x * scale, geometry.y * scale},
                 {static_cast<std::uint32_t>(geometry.width * scale),
                  static_cast<std::uint32_t>(geometry.height * scale)},
                 static_cast<double>(scale)};
}

}  // namespace

class GtkWindowBackend;

class GtkBackend final : public Backend {
 public:
  ~GtkBackend() override {
    close_queue();
    clear_deferral_timer();
    if (process_source_) g_source_remove(process_source_);
    if (release_source_) g_source_remove(release_source_);
    if (loop_) g_main_loop_unref(loop_);
    if (context_) g_object_unref(context_);
  }

  base::Status<Error> init(BackendHost& host) override {
    host_ = &host;
    ui_thread_ = std::this_thread::get_id();
    // The windows' class (WM_CLASS name and class) and, on Wayland, the application id are the
    // package identifier, the name of the program's desktop entry, so that docks and menus
    // match the windows to the launcher. Opening the display would derive a capitalised class
    // from the name, so the class goes in as GDK's own option; set once more afterwards for a
    // display that was already open.
    const PackageInfo& package = host.app_context().package;
    if (!package.identifier.empty()) g_set_prgname(package.identifier.c_str());
    if (!package.product_name.empty()) g_set_application_name(package.product_name.c_str());
    std::string program = package.identifier.empty() ? "program" : package.identifier;
    std::string class_option = "--class=" + package.identifier;
    char* options[] = {program.data(), class_option.data(), nullptr};
    int option_count = package.identifier.empty() ? 1 : 2;
    char** option_list = options;
    if (!gtk_init_check(&option_count, &option_list)) {
      return base::Err(Error::backend(display_failure_text(
          std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"), std::getenv("GDK_BACKEND"))));
    }
    GdkDisplay* display = gdk_display_get_default();
    wayland_ = display != nullptr && GDK_IS_WAYLAND_DISPLAY(display);
#ifdef PELLIX_HAVE_LAYER_SHELL
    layer_shell_ = wayland_ && gtk_layer_is_supported();
#endif
    base::log::info(kLog, "display {} ({}){}", display ? gdk_display_get_name(display) : "",
                    wayland_ ? "Wayland" : "X11",
                    wayland_ ? (layer_shell_ ? ", floating windows as layer-shell surfaces"
                                             : ", the compositor places the windows")
                             : "");
    if (!package.identifier.empty()) gdk_set_program_class(package.identifier.c_str());
    // Before the first window, so that its page starts in the desktop's colour scheme.
    appearance_ = DesktopAppearance::follow([this] { host_->color_scheme_changed(); });
    // The engine's own storage and cache live in the application's folders, not in the
    // engine's shared defaults.
    const std::string data_dir = host.web_data_dir().string();
    const std::string cache_dir = host.web_cache_dir().string();
    GObjectPtr<WebKitWebsiteDataManager> data_manager(
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr));
    context_ = webkit_web_context_new_with_website_data_manager(data_manager.get());
    software_gl_ = software_gl_only();
    if (const auto& icon = host.app_context().default_window_icon; icon && !icon->rgba.empty()) {
      icon_ = make_pixbuf(*icon);
    }
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    const std::string& scheme = host.app_context().pages.scheme;
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &GtkBackend::on_scheme_request,
                                           this, nullptr);
    return base::ok();
  }

  base::Result<std::unique_ptr<WindowBackend>, Error> create_window(
      const WindowConfig& config, const std::string& url) override;

  void run() override {
    if (quit_requested_) {
      end_loop();
      return;
    }
    loop_ = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop_);
    end_loop();
  }

  void quit() override {
    quit_requested_ = true;
    if (loop_) g_main_loop_quit(loop_);
  }

  bool post(std::function<void()> fn) override {
    base::MutexLock lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(fn));
    if (!source_) {
      source_ = g_idle_source_new();
      g_source_set_priority(source_, G_PRIORITY_DEFAULT);
      g_source_set_callback(source_, &GtkBackend::drain, this, nullptr);
      g_source_attach(source_, nullptr);
    }
    return true;
  }

  bool on_ui_thread() const override { return !ended_ && std::this_thread::get_id() == ui_thread_; }

  std::vector<Monitor> monitors() override {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      out.push_back(to_monitor(gdk_display_get_monitor(display, i)));
    }
    return out;
  }

  std::optional<Monitor> primary_monitor() override {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // X servers without a configured primary output (Xvfb) report none: take the first.
    if (!monitor && gdk_display_get_n_monitors(display) > 0) {
      monitor = gdk_display_get_monitor(display, 0);
    }
    if (!monitor) return std::nullopt;
    return to_monitor(monitor);
  }

  BackendHost& host() { return *host_; }
  const PageNames& pages() const { return host_->app_context().pages; }
  // True when `url` is of the application's own origin.
  bool own(const std::string& url) const { return is_own_origin(url, pages().origin()); }
  WebKitWebContext* web_context() const { return context_; }
  bool software_gl() const { return software_gl_; }
  bool wayland() const { return wayland_; }
  bool layer_shell() const { return layer_shell_; }
  // The view new views are related to (sharing its web process), none before the first.
  WebKitWebView* anchor() const { return anchor_; }
  void add_view(WebKitWebView* view, const std::string& label) {
    views_[view] = label;
    if (!anchor_) anchor_ = view;
  }
  void remove_view(WebKitWebView* view);

  // Ordered loads (see the file comment). UI thread.
  bool holding_loads() const { return holding_loads_; }
  void hold_loads_for_anchor();
  void defer_load(GtkWindowBackend* window) { deferred_.push_back(window); }
  void forget_deferred(GtkWindowBackend* window) { std::erase(deferred_, window); }
  void anchor_painted() {
    if (!holding_loads_) return;
    // Not inside the draw handler: the loads start on the next turn of the loop.
    if (!release_source_) release_source_ = g_idle_add(&GtkBackend::on_release_loads, this);
    holding_loads_ = false;
  }

  // A view's web process ended unexpectedly; every related view reports the same end.
  void web_process_ended() {
    if (process_source_) return;
    process_source_ = g_idle_add(&GtkBackend::on_process_ended, this);
  }
  GdkPixbuf* icon() const { return icon_.get(); }

 private:
  static gboolean drain(gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    std::deque<std::function<void()>> batch;
    {
      base::MutexLock lock(self->mutex_);
      batch.swap(self->queue_);
      if (self->source_) {
        g_source_unref(self->source_);
        self->source_ = nullptr;
      }
    }
    for (auto& fn : batch) fn();
    return G_SOURCE_REMOVE;
  }

  void end_loop() {
    ended_ = true;
    close_queue();
  }

  // Stops accepting work and drops what is queued; no closure of ours runs in a later loop.
  void close_queue() {
    std::deque<std::function<void()>> dropped;
    {
      base::MutexLock lock(mutex_);
      closed_ = true;
      dropped.swap(queue_);
      if (source_) {
        g_source_destroy(source_);
        g_source_unref(source_);
        source_ = nullptr;
      }
    }
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  static gboolean on_release_loads(gpointer data);
  static gboolean on_deferral_limit(gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    self->deferral_timer_ = 0;
    if (self->holding_loads_) {
      base::log::info(kLog, "no first frame of the first window yet: loading the hidden windows");
      self->holding_loads_ = false;
      if (!self->release_source_)
        self->release_source_ = g_idle_add(&GtkBackend::on_release_loads, self);
    }
    return G_SOURCE_REMOVE;
  }
  static gboolean on_process_ended(gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    self->process_source_ = 0;
    self->host().web_process_ended();
    return G_SOURCE_REMOVE;
  }
  void clear_deferral_timer() {
    if (deferral_timer_) g_source_remove(deferral_timer_);
    deferral_timer_ = 0;
  }

  BackendHost* host_ = nullptr;
  std::thread::id ui_thread_;
  WebKitWebContext* context_ = nullptr;  // owned
  bool software_gl_ = false;             // no render node: views paint without compositing
  bool wayland_ = false;                 // the display is Wayland
  bool layer_shell_ = false;             // ... and its compositor offers wlr-layer-shell
  GObjectPtr<GdkPixbuf> icon_;           // the windows' default icon, when the context has one
  std::unique_ptr<DesktopAppearance> appearance_;  // the desktop's colour scheme, followed
  GMainLoop* loop_ = nullptr;
  bool quit_requested_ = false;
  std::atomic<bool> ended_{false};
  std::map<WebKitWebView*, std::string> views_;  // UI thread
  WebKitWebView* anchor_ = nullptr;              // UI thread; one of views_
  bool holding_loads_ = false;                   // UI thread
  std::vector<GtkWindowBackend*> deferred_;      // UI thread; windows whose load waits
  guint deferral_timer_ = 0;                     // UI thread
  guint process_source_ = 0;                     // UI thread; a pending web_process_ended
  guint release_source_ = 0;                     // UI thread; a pending on_release_loads

  base::Mutex mutex_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mutex_);
  GSource* source_ GUARDED_BY(mutex_) = nullptr;
  bool closed_ GUARDED_BY(mutex_) = false;

  friend class GtkWindowBackend;
};

// The reply channel of one invoke. The answer is always sent on the UI thread, but the last
// copy of the answer callback can go with a responder on a worker thread; the engine's reply
// and script context must not be released there (the script engine is not thread-safe), so a
// release off the UI thread is handed to the UI thread's loop.
struct ReplyHolder {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  ReplyHolder(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ReplyHolder(const ReplyHolder&) = delete;
  ReplyHolder& operator=(const ReplyHolder&) = delete;
  ~ReplyHolder() {
    if (g_main_context_is_owner(g_main_context_default())) {
      release(reply, context);
      return;
    }
    auto* held = new std::pair<WebKitScriptMessageReply*, JSCContext*>(reply, context);
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          std::unique_ptr<std::pair<WebKitScriptMessageReply*, JSCContext*>> pair(
              static_cast<std::pair<WebKitScriptMessageReply*, JSCContext*>*>(data));
          release(pair->first, pair->second);
          return G_SOURCE_REMOVE;
        },
        held, nullptr);
    // After the loop has ended, the release waits for the context's next run (or the exit).
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
  }
  static void release(WebKitScriptMessageReply* reply, JSCContext* context) {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  void send(const InvokeResponse& response) {
    send_text(detail::to_page_json_in_order(detail::page_answer(response)));
  }
  // The answers of a batch: one reply, the array of their envelopes in order.
  void send_all(const std::vector<InvokeResponse>& responses) {
    nlohmann::ordered_json answers = nlohmann::ordered_json::array();
    for (const auto& response : responses) answers.push_back(detail::page_answer(response));
    send_text(detail::to_page_json_in_order(answers));
  }
  void send_text(const std::string& text) {
    GObjectPtr<JSCValue> value(jsc_value_new_string(context, text.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
  }
};

class GtkWindowBackend final : public WindowBackend {
 public:
  GtkWindowBackend(GtkBackend& backend, const WindowConfig& config)
      : backend_(backend), config_(config), on_top_(config.always_on_top) {}

  ~GtkWindowBackend() override {
    cancel_focus_check();
    if (!destroyed_ && window_) {
      // Still alive (never destroyed through the loop): detach first, so that destroying it
      // raises nothing into a core that may be going away.
      backend_.remove_view(view_);
      g_signal_handlers_disconnect_by_data(window_, this);
      g_signal_handlers_disconnect_by_data(view_, this);
      g_signal_handlers_disconnect_by_data(manager_, this);
      gtk_widget_destroy(window_);
    }
    if (manager_) g_object_unref(manager_);
  }

  void build(const std::string& url) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window_);
    // A floating window on a compositor with layer shell: a surface above the applications.
    layer_ = backend_.layer_shell() && config_.always_on_top && !config_.decorations;
#ifdef PELLIX_HAVE_LAYER_SHELL
    // On-demand keyboard came with version 4 of the protocol. Before it (Plasma 5.27 offers 3)
    // a window the user types into is a normal window: KWin 5.27 gave its layer surface no
    // pointer, no keyboard and, with accelerated compositing, no frames, so the panel could
    // neither be opened nor typed into; raising such a surface for the keyboard crashed KWin.
    if (layer_ && config_.focusable && gtk_layer_get_protocol_version() < 4) {
      layer_ = false;
      base::log::info(kLog,
                      "window {}: layer shell version {} gives no keyboard on demand: a normal "
                      "window, which the compositor places",
                      config_.label, gtk_layer_get_protocol_version());
    }
    if (layer_) {
      gtk_layer_init_for_window(w);
      gtk_layer_set_namespace(w, config_.label.c_str());
      gtk_layer_set_layer(w, GTK_LAYER_SHELL_LAYER_TOP);
      gtk_layer_set_keyboard_mode(w, config_.focusable ? GTK_LAYER_SHELL_KEYBOARD_MODE_ON_DEMAND
                                                       : GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
    }
#endif
    // The window manager shows an untitled decorated window as "Unnamed Window": such a
    // window carries the program's name instead.
    const std::string& product = backend_.host().app_context().package.product_name;
    const bool untitled = config_.title.empty() && config_.decorations;
    gtk_window_set_title(w, untitled ? product.c_str() : config_.title.c_str());
    if (GdkPixbuf* icon = backend_.icon()) gtk_window_set_icon(w, icon);
    const int width = static_cast<int>(config_.size.width);
    const int height = static_cast<int>(config_.size.height);
    gtk_window_set_default_size(w, width, height);
    // A window of fixed size is one whose size hints pin it, not a window GTK calls
    // non-resizable: GTK sizes those to their child's natural size, which for a web view is its
    // page's size, so that once laid out such a window never shrinks again.
    fixed_size_ = !config_.resizable;
    if (fixed_size_) pin_size(width, height);
    gtk_window_set_decorated(w, config_.decorations);
    gtk_window_set_keep_above(w, config_.always_on_top);
    gtk_window_set_skip_taskbar_hint(w, config_.skip_taskbar);
    gtk_window_set_skip_pager_hint(w, config_.skip_taskbar);
    gtk_window_set_focus_on_map(w, config_.focus && config_.focusable);
    gtk_window_set_accept_focus(w, config_.focusable);
    if (config_.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    if (!fixed_size_ && (config_.min_size || config_.max_size)) {
      GdkGeometry geometry{};
      int hints = 0;
      if (config_.min_size) {
        geometry.min_width = static_cast<int>(config_.min_size->width);
        geometry.min_height = static_cast<int>(config_.min_size->height);
        hints |= GDK_HINT_MIN_SIZE;
      }
      if (config_.max_size) {
        geometry.max_width = static_cast<int>(config_.max_size->width);
        geometry.max_height = static_cast<int>(config_.max_size->height);
        hints |= GDK_HINT_MAX_SIZE;
      }
      gtk_window_set_geometry_hints(w, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    }
    // A transparent window needs a compositor to blend it; without one it keeps an opaque
    // visual, and its page, told so by the opaque-window attribute on its root element, fills
    // the whole window itself.
    if (config_.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(window_);
      GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
      if (visual != nullptr && gdk_screen_is_composited(screen)) {
        gtk_widget_set_visual(window_, visual);
        gtk_widget_set_app_paintable(window_, TRUE);
        see_through_ = true;
      }
    }
    g_object_set_data(G_OBJECT(window_), kShellWindowKey, this);

    manager_ = webkit_user_content_manager_new();
    const std::string& channel = backend_.pages().bridge;
    webkit_user_content_manager_register_script_message_handler_with_reply(
        manager_, channel.c_str(), nullptr);
    const std::string signal = "script-message-with-reply-received::" + channel;
    g_signal_connect(manager_, signal.c_str(), G_CALLBACK(&GtkWindowBackend::on_message), this);
    // First, so that every later script and the page's own see the attribute.
    if (config_.transparent && !see_through_) {
      const std::string source = detail::opaque_window_script(backend_.pages());
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(manager_, script);
      webkit_user_script_unref(script);
    }
    frame_key_ = random_frame_key();
    for (auto source : backend_.host().page_scripts(config_.label)) {
      for (auto at = source.find(kFrameKeyMarker); at != std::string::npos;
           at = source.find(kFrameKeyMarker, at + frame_key_.size())) {
        source.replace(at, kFrameKeyMarker.size(), frame_key_);
      }
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(manager_, script);
      webkit_user_script_unref(script);
    }

    // The settings go in at construction: a view whose compositing mode changes once its web
    // process runs loses that process. A see-through window keeps accelerated compositing even
    // on software GL: without it the engine blends each update of a transparent page onto the
    // pixels it kept from the frames before, so a card that slides in leaves copies of itself
    // behind and a shadow painted again and again turns into a dark band. Those windows are
    // small and repaint seldom.
    GObjectPtr<WebKitSettings> view_settings(webkit_settings_new());
    if (backend_.software_gl() && !see_through_) {
      webkit_settings_set_hardware_acceleration_policy(view_settings.get(),
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    // Related to the anchor, a view shares its web process and its web context.
    if (WebKitWebView* anchor = backend_.anchor()) {
      view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", anchor,
                                           "user-content-manager", manager_, "settings",
                                           view_settings.get(), nullptr));
    } else {
      view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                           backend_.web_context(), "user-content-manager", manager_,
                                           "settings", view_settings.get(), nullptr));
    }
    const bool is_anchor = !backend_.anchor();
    backend_.add_view(view_, config_.label);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (see_through_) {
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(view_, &clear);
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));

    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWindowBackend::on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWindowBackend::on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(&GtkWindowBackend::on_web_process_terminated), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWindowBackend::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWindowBackend::on_destroy), this);
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(&GtkWindowBackend::on_active), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkWindowBackend::on_state), this);

    // Hidden windows are realized so that their pages load and run like visible ones.
    gtk_widget_realize(window_);
    if (is_anchor && config_.visible) {
      g_signal_connect(view_, "draw", G_CALLBACK(&GtkWindowBackend::on_anchor_draw), this);
      backend_.hold_loads_for_anchor();
    }
    if (!is_anchor && !config_.visible && backend_.holding_loads()) {
      pending_url_ = url;
      backend_.defer_load(this);
    } else {
      load_uri(url);
    }
    if (config_.visible) gtk_widget_show(window_);
  }

  // Starts the page load held back for the anchor's first frame; nothing when none is held.
  void start_deferred_load() {
    if (!pending_url_) return;
    std::string url = std::move(*pending_url_);
    pending_url_.reset();
    backend_.forget_deferred(this);
    load_uri(url);
  }

  // A load asked for is under way from now on, before the view reports it started.
  void load_uri(const std::string& url) {
    page_finished_ = false;
    webkit_web_view_load_uri(view_, url.c_str());
  }

  WebKitWebView* view() const { return view_; }
  void allow_foreign() { foreign_allowed_ = true; }

  void show() override {
    start_deferred_load();
    gtk_widget_show(window_);
  }
  void hide() override { gtk_widget_hide(window_); }
  void unminimize() override { gtk_window_deiconify(GTK_WINDOW(window_)); }
  void minimize() override { gtk_window_iconify(GTK_WINDOW(window_)); }
  void set_focus() override {
    if (!gtk_widget_get_visible(window_)) return;
    gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
  }
  void request_close() override { gtk_window_close(GTK_WINDOW(window_)); }
  void destroy() override {
    if (!destroyed_) gtk_widget_destroy(window_);
  }

  bool is_visible() override { return gtk_widget_get_visible(window_); }
  bool is_focused() override { return focused_; }
  bool is_minimized() override { return minimized_; }
  WindowFlags flags() override {
    GtkWindow* w = GTK_WINDOW(window_);
    GdkVisual* visual = gtk_widget_get_visual(window_);
    bool alpha = visual && gdk_visual_get_depth(visual) == 32;
    return {static_cast<bool>(gtk_window_get_decorated(w)), !fixed_size_, on_top_,
            static_cast<bool>(gtk_window_get_skip_taskbar_hint(w)), config_.transparent && alpha};
  }
  std::string title() override {
    const char* title = gtk_window_get_title(GTK_WINDOW(window_));
    return title ? title : "";
  }
  void set_title(const std::string& title) override {
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  }
  double scale_factor() override { return gtk_widget_get_scale_factor(window_); }

  PhysicalPosition outer_position() override {
    const int scale = gtk_widget_get_scale_factor(window_);
    if (layer_ && placed_) return {placed_->x * scale, placed_->y * scale};
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (gdk && gtk_widget_get_mapped(window_)) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      return {frame.x * scale, frame.y * scale};
    }
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    return {x * scale, y * scale};
  }
  PhysicalSize outer_size() override {
    const int scale = gtk_widget_get_scale_factor(window_);
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (gdk && gtk_widget_get_mapped(window_)) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      return {static_cast<std::uint32_t>(frame.width * scale),
              static_cast<std::uint32_t>(frame.height * scale)};
    }
    return inner_size();
  }
  PhysicalSize inner_size() override {
    const int scale = gtk_widget_get_scale_factor(window_);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    return {static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
  }
  void set_position(const Position& position) override {
    const double scale = gtk_widget_get_scale_factor(window_);
    int x, y;
    if (auto* logical = std::get_if<LogicalPosition>(&position)) {
      x = static_cast<int>(logical->x);
      y = static_cast<int>(logical->y);
    } else {
      const auto& physical = std::get<PhysicalPosition>(position);
      x = static_cast<int>(physical.x / scale);
      y = static_cast<int>(physical.y / scale);
    }
    if (layer_) {
      place_layer(x, y);
      return;
    }
    if (backend_.wayland()) {
      base::log::info(kLog, "window {}: the compositor places it (asked for {}, {})", config_.label,
                      x, y);
    }
    gtk_window_move(GTK_WINDOW(window_), x, y);
  }
  void set_size(const Size& size) override {
    const double scale = gtk_widget_get_scale_factor(window_);
    int width, height;
    if (auto* logical = std::get_if<LogicalSize>(&size)) {
      width = static_cast<int>(logical->width);
      height = static_cast<int>(logical->height);
    } else {
      const auto& physical = std::get<PhysicalSize>(size);
      width = static_cast<int>(physical.width / scale);
      height = static_cast<int>(physical.height / scale);
    }
    if (fixed_size_) pin_size(width, height);
    gtk_window_resize(GTK_WINDOW(window_), width, height);
  }
  void set_always_on_top(bool on_top) override {
    on_top_ = on_top;
    gtk_window_set_keep_above(GTK_WINDOW(window_), on_top);
  }
  void start_dragging() override {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (!pointer || !gdk) return;
    GdkModifierType mask;
    gdk_device_get_state(pointer, gdk, nullptr, &mask);
    if (!(mask & GDK_BUTTON1_MASK)) return;  // the press is over: nothing to follow
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
  }
  void toggle_maximize() override {
    GtkWindow* w = GTK_WINDOW(window_);
    if (gtk_window_is_maximized(w)) {
      gtk_window_unmaximize(w);
    } else if (!fixed_size_) {
      gtk_window_maximize(w);
    }
  }
  bool is_maximized() override { return gtk_window_is_maximized(GTK_WINDOW(window_)); }
  std::optional<Monitor> current_monitor() override {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkWindow* gdk = gtk_widget_get_window(window_);
    GdkMonitor* monitor = nullptr;
    if (gdk) {
      monitor = gdk_display_get_monitor_at_window(display, gdk);
    } else {
      int x = 0, y = 0;
      gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
      monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
    if (!monitor) return std::nullopt;
    return to_monitor(monitor);
  }

  void reload() override {
    if (pending_url_) return;  // its first load is still to come
    if (crashed_) {
      // The view forgot its page with the process: load the last one it showed again.
      if (backend_.own(page_url_)) load_uri(page_url_);
      return;
    }
    if (own_page()) {
      page_finished_ = false;
      webkit_web_view_reload(view_);
    }
  }
  void eval(const std::string& script) override {
    if (!own_page()) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  bool is_page_loaded() override { return page_finished_; }
  std::string url() override {
    const char* uri = webkit_web_view_get_uri(view_);
    return uri ? uri : "";
  }
  void deliver(const std::string& event_json) override {
    if (!own_page()) return;
    // The one function pages ever receive events through: the dispatcher applied to the
    // delivery, handed over as a JSON text argument. Its source is the same for every delivery,
    // so the engine compiles it once; a script made of each delivery would be parsed and
    // compiled anew for every event (a level ten times a second).
    if (delivery_body_.empty()) {
      const std::string internals = "window." + backend_.pages().internals_global();
      delivery_body_ = "if (" + internals + ") " + internals + ".dispatch(JSON.parse(delivery));";
    }
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&arguments, "{sv}", "delivery", g_variant_new_string(event_json.c_str()));
    webkit_web_view_call_async_javascript_function(
        view_, delivery_body_.c_str(), static_cast<gssize>(delivery_body_.size()),
        g_variant_builder_end(&arguments), nullptr, nullptr, nullptr, nullptr, nullptr);
  }

 private:
  bool own_page() { return backend_.own(url()); }

  // A layer surface sits at margins from the top left corner of the monitor that holds the
  // point.
  void place_layer(int x, int y) {
#ifdef PELLIX_HAVE_LAYER_SHELL
    GtkWindow* w = GTK_WINDOW(window_);
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
    GdkRectangle area{0, 0, 0, 0};
    if (monitor) gdk_monitor_get_geometry(monitor, &area);
    gtk_layer_set_monitor(w, monitor);
    gtk_layer_set_anchor(w, GTK_LAYER_SHELL_EDGE_TOP, TRUE);
    gtk_layer_set_anchor(w, GTK_LAYER_SHELL_EDGE_LEFT, TRUE);
    gtk_layer_set_margin(w, GTK_LAYER_SHELL_EDGE_TOP, y - area.y);
    gtk_layer_set_margin(w, GTK_LAYER_SHELL_EDGE_LEFT, x - area.x);
    placed_ = LogicalPoint{x, y};
    base::log::info(kLog, "window {} at {}, {} (layer surface, {} from the monitor's corner)",
                    config_.label, x, y, fmt_offset(x - area.x, y - area.y));
#else
    static_cast<void>(x);
    static_cast<void>(y);
#endif
  }
  static std::string fmt_offset(int dx, int dy) {
    return std::to_string(dx) + ", " + std::to_string(dy);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<GtkWindowBackend*>(data);
    auto holder = std::make_shared<ReplyHolder>(reply, jsc_value_get_context(value));
    auto refuse = [&](const char* text) { holder->send(InvokeResponse::rejected(text)); };
    if (!jsc_value_is_string(value)) {
      refuse("Invalid invoke message");
      return TRUE;
    }
    // Measured before anything is parsed; a frame other than the main one lacks the key.
    GBytes* raw = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const auto* text = static_cast<const char*>(raw ? g_bytes_get_data(raw, &size) : nullptr);
    // A page of another origin has no bridge and no key: the core refuses it by its origin.
    const std::string key = self->own_page() ? self->frame_key_ : std::string();
    auto decoded = decode_page_messages(std::string_view(text ? text : "", size), key);
    if (raw) g_bytes_unref(raw);
    if (!decoded.ok()) {
      refuse(decoded.error().c_str());
      return TRUE;
    }
    PageMessages pages = std::move(decoded).value();
    if (pages.batch) {
      page_invoke_all(self->backend_.host(), self->config_.label, self->url(),
                      std::move(pages.messages),
                      [holder](std::vector<InvokeResponse> answers) { holder->send_all(answers); });
      return TRUE;
    }
    self->backend_.host().page_invoke(
        self->config_.label, self->url(), std::move(pages.messages.front()),
        [holder](InvokeResponse response) { holder->send(response); });
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<GtkWindowBackend*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string uri = raw ? raw : "";
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    if (!new_window && (self->backend_.own(uri) || uri == "about:blank" || uri == "about:srcdoc" ||
                        self->foreign_allowed_)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // A link the user followed, or a new window: to the browser. Other loads (frames, scripts
    // redirecting the page) are only cancelled.
    if (!self->backend_.own(uri) &&
        (new_window || webkit_navigation_action_is_user_gesture(action))) {
      self->backend_.host().external_navigation(self->config_.label, uri);
    }
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkWindowBackend*>(data);
    if (event == WEBKIT_LOAD_STARTED) self->page_finished_ = false;
    if (event == WEBKIT_LOAD_COMMITTED) {
      self->crashed_ = false;
      self->page_url_ = self->url();
      self->backend_.host().page_loaded(self->config_.label);
    }
    if (event == WEBKIT_LOAD_FINISHED) {
      self->loaded_ = true;
      self->page_finished_ = true;
    }
  }

  // The anchor's view drew a frame; the first one after its page finished loading releases the
  // held loads. The handler disconnects itself then.
  static gboolean on_anchor_draw(GtkWidget* widget, cairo_t*, gpointer data) {
    auto* self = static_cast<GtkWindowBackend*>(data);
    if (!self->loaded_) return FALSE;
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(&on_anchor_draw), data);
    self->backend_.anchor_painted();
    return FALSE;
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer data) {
    auto* self = static_cast<GtkWindowBackend*>(data);
    base::log::error(kLog, "the web process of window {} ended (reason {})", self->config_.label,
                     static_cast<int>(reason));
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    self->crashed_ = true;
    self->page_finished_ = false;
    self->backend_.web_process_ended();
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkWindowBackend*>(data);
    WindowEvent event(WindowEvent::Kind::close_requested);
    self->backend_.host().window_event(self->config_.label, event);
    return event.close_prevented() ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkWindowBackend*>(data);
    if (self->destroyed_) return;
    self->destroyed_ = true;
    self->cancel_focus_check();
    self->backend_.remove_view(self->view_);
    g_signal_handlers_disconnect_by_data(self->window_, self);
    g_signal_handlers_disconnect_by_data(self->view_, self);
    g_signal_handlers_disconnect_by_data(self->manager_, self);
    WindowEvent event(WindowEvent::Kind::destroyed);
    self->backend_.host().window_event(self->config_.label, event);  // may schedule our deletion
  }

  // Focus: a window counts as focused while it is the active window, and also while one of the
  // program's own dialogs or menus (any toplevel that is not a shell window) holds the focus it
  // gave up. A loss is therefore judged a moment later, once the window manager has moved the
  // focus, and judged again when that dialog or menu goes.
  static void on_active(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkWindowBackend*>(data);
    if (gtk_window_is_active(GTK_WINDOW(self->window_))) {
      self->cancel_focus_check();
      self->report_focus(true);
      return;
    }
    if (!self->focused_ || self->focus_check_ != 0) return;
    self->focus_check_ = g_timeout_add(kFocusSettleMs, &GtkWindowBackend::on_focus_check, self);
  }

  static gboolean on_focus_check(gpointer data) {
    auto* self = static_cast<GtkWindowBackend*>(data);
    self->focus_check_ = 0;
    self->judge_focus();
    return G_SOURCE_REMOVE;
  }

  void judge_focus() {
    release_focus_holder();
    if (gtk_window_is_active(GTK_WINDOW(window_))) {
      report_focus(true);
      return;
    }
    if (!focused_) return;
    if (GtkWindow* holder = own_focus_holder()) {
      // Still ours: follow the holder until it lets go.
      holder_ = GTK_WIDGET(holder);
      g_object_add_weak_pointer(G_OBJECT(holder_), reinterpret_cast<gpointer*>(&holder_));
      g_signal_connect(holder_, "notify::is-active",
                       G_CALLBACK(&GtkWindowBackend::on_holder_changed), this);
      g_signal_connect(holder_, "unmap", G_CALLBACK(&GtkWindowBackend::on_holder_unmapped), this);
      return;
    }
    report_focus(false);
  }

  // A dialog of ours that is active, or a menu of ours that is up (menus grab rather than take
  // the focus).
  static GtkWindow* own_focus_holder() {
    GtkWindow* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l != nullptr && found == nullptr; l = l->next) {
      auto* window = GTK_WINDOW(l->data);
      if (g_object_get_data(G_OBJECT(window), kShellWindowKey) != nullptr) continue;
      if (!gtk_widget_get_mapped(GTK_WIDGET(window))) continue;
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
      const bool menu = child != nullptr && GTK_IS_MENU(child);
      if (menu || gtk_window_is_active(window)) found = window;
    }
    g_list_free(toplevels);
    return found;
  }

  static void on_holder_changed(GObject*, GParamSpec*, gpointer data) {
    static_cast<GtkWindowBackend*>(data)->schedule_focus_check();
  }
  static void on_holder_unmapped(GtkWidget*, gpointer data) {
    static_cast<GtkWindowBackend*>(data)->schedule_focus_check();
  }

  void schedule_focus_check() {
    if (focus_check_ == 0) {
      focus_check_ = g_timeout_add(kFocusSettleMs, &GtkWindowBackend::on_focus_check, this);
    }
  }
  void cancel_focus_check() {
    if (focus_check_ != 0) g_source_remove(focus_check_);
    focus_check_ = 0;
    release_focus_holder();
  }
  void release_focus_holder() {
    if (holder_ == nullptr) return;
    g_signal_handlers_disconnect_by_data(holder_, this);
    g_object_remove_weak_pointer(G_OBJECT(holder_), reinterpret_cast<gpointer*>(&holder_));
    holder_ = nullptr;
  }

  void report_focus(bool focused) {
    if (focused == focused_) return;
    focused_ = focused;
    WindowEvent event(WindowEvent::Kind::focused, focused);
    backend_.host().window_event(config_.label, event);
  }

  // Minimum and maximum size hints of `width` x `height`: the window manager keeps the window
  // at exactly that size.
  void pin_size(int width, int height) {
    GdkGeometry geometry{};
    geometry.min_width = geometry.max_width = width;
    geometry.min_height = geometry.max_height = height;
    gtk_window_set_geometry_hints(
        GTK_WINDOW(window_), nullptr, &geometry,
        static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }

  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<GtkWindowBackend*>(data);
    self->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
  }

  GtkBackend& backend_;
  WindowConfig config_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* manager_ = nullptr;
  bool destroyed_ = false;
  bool focused_ = false;         // as reported: see on_active
  guint focus_check_ = 0;        // a pending judgement of a focus loss
  GtkWidget* holder_ = nullptr;  // our dialog or menu holding the focus; weak
  bool see_through_ = false;     // RGBA visual on a composited screen
  bool fixed_size_ = false;      // the configuration says not resizable: see pin_size
  bool minimized_ = false;
  bool on_top_ = false;
  bool layer_ = false;  // a layer-shell surface
  struct LogicalPoint {
    int x;
    int y;
  };
  std::optional<LogicalPoint> placed_;  // where a layer surface was put
  bool foreign_allowed_ = false;
  std::string frame_key_;
  bool loaded_ = false;                     // a page load has finished
  bool page_finished_ = false;              // the current document's load has ended
  bool crashed_ = false;                    // the web process ended under the current page
  std::string delivery_body_;               // the body of the event delivery function
  std::string page_url_;                    // the page last committed
  std::optional<std::string> pending_url_;  // the first load, held for the anchor's frame
};

void GtkBackend::remove_view(WebKitWebView* view) {
  views_.erase(view);
  for (auto it = deferred_.begin(); it != deferred_.end();) {
    if ((*it)->view() == view)
      it = deferred_.erase(it);
    else
      ++it;
  }
  // Views created later relate to one that still lives.
  if (view == anchor_) anchor_ = views_.empty() ? nullptr : views_.begin()->first;
}

void GtkBackend::hold_loads_for_anchor() {
  holding_loads_ = true;
  clear_deferral_timer();
  deferral_timer_ =
      g_timeout_add_seconds(kDeferredLoadLimitSeconds, &GtkBackend::on_deferral_limit, this);
}

gboolean GtkBackend::on_release_loads(gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  self->release_source_ = 0;
  self->clear_deferral_timer();
  std::vector<GtkWindowBackend*> windows;
  windows.swap(self->deferred_);
  for (GtkWindowBackend* window : windows) window->start_deferred_load();
  return G_SOURCE_REMOVE;
}

base::Result<std::unique_ptr<WindowBackend>, Error> GtkBackend::create_window(
    const WindowConfig& config, const std::string& url) {
  auto window = std::make_unique<GtkWindowBackend>(*this, config);
  window->build(url);
  return std::unique_ptr<WindowBackend>(std::move(window));
}

void GtkBackend::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  const char* raw = webkit_uri_scheme_request_get_uri(request);
  std::string uri = raw ? raw : "";
  if (!self->own(uri)) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  AssetRequest asset;
  asset.url = uri;
  asset.path = path_of(uri);
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
    auto it = self->views_.find(view);
    if (it != self->views_.end()) asset.window_label = it->second;
  }
  AssetResponse response = self->host().asset_request(asset);

  // The engine reads the response's own bytes: the GBytes holds the owner (the shared body, or
  // the moved vector) and lets go of it when the stream is done.
  const std::span<const std::uint8_t> body = response.bytes();
  GBytes* bytes;
  if (response.shared_body) {
    bytes = g_bytes_new_with_free_func(
        body.data(), body.size(),
        [](gpointer owner) { delete static_cast<std::shared_ptr<const std::uint8_t>*>(owner); },
        new std::shared_ptr<const std::uint8_t>(std::move(response.shared_body)));
  } else {
    auto* owner = new std::vector<std::uint8_t>(std::move(response.body));
    bytes = g_bytes_new_with_free_func(
        owner->data(), owner->size(),
        [](gpointer held) { delete static_cast<std::vector<std::uint8_t>*>(held); }, owner);
  }
  const gsize length = g_bytes_get_size(bytes);
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> reply(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(length)));
  webkit_uri_scheme_response_set_status(reply.get(), static_cast<guint>(response.status), nullptr);
  webkit_uri_scheme_response_set_content_type(reply.get(), response.mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(reply.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, reply.get());
}

std::unique_ptr<Backend> make_backend() { return std::make_unique<GtkBackend>(); }

bool display_available() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!display || !*display) && (!wayland || !*wayland)) return false;
  return gtk_init_check(nullptr, nullptr);
}

bool wayland_display() {
  GdkDisplay* display = gdk_display_get_default();
  return display != nullptr && GDK_IS_WAYLAND_DISPLAY(display);
}

bool show_start_failure(const std::string& title, const std::string& text) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

void prefer_x11_display() {
  const char* chosen = std::getenv("GDK_BACKEND");
  if (chosen && *chosen) return;
  gdk_set_allowed_backends("x11,wayland");
}

std::string display_failure_text(const char* display, const char* wayland,
                                 const char* gdk_backend) {
  auto set = [](const char* value) { return value != nullptr && *value != '\0'; };
  std::string text = "no X11 or Wayland display";
  if (!set(display) && !set(wayland)) return text + " (DISPLAY and WAYLAND_DISPLAY are unset)";
  std::string tried;
  if (set(display)) tried += std::string("DISPLAY \"") + display + "\"";
  if (set(wayland)) {
    if (!tried.empty()) tried += " nor ";
    tried += std::string("WAYLAND_DISPLAY \"") + wayland + "\"";
  }
  text += ": could not open " + tried;
  if (set(gdk_backend)) text += std::string(" with GDK_BACKEND \"") + gdk_backend + "\"";
  return text;
}

namespace {

GtkWindowBackend* gtk_window_of(const AppHandle& app, const std::string& label) {
  return dynamic_cast<GtkWindowBackend*>(app.core()->find(label));
}

struct CallState {
  std::promise<base::Result<nlohmann::json, std::string>> promise;
};

void on_call_finished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CallState> state(static_cast<CallState*>(data));
  GErrorPtr error;
  GObjectPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
      WEBKIT_WEB_VIEW(source), result, error.out()));
  if (!value) {
    state->promise.set_value(base::Err(base::message_of(error, "no result")));
    return;
  }
  nlohmann::json out = nullptr;
  if (!jsc_value_is_undefined(value.get())) {
    GCharPtr text(jsc_value_to_json(value.get(), 0));
    if (text) out = base::parse_json(text.get());
  }
  state->promise.set_value(std::move(out));
}

}  // namespace

std::future<base::Result<nlohmann::json, std::string>> call_page_function(
    const AppHandle& app, const std::string& label, const std::string& body,
    const nlohmann::json& args) {
  auto state = std::make_unique<CallState>();
  auto future = state->promise.get_future();
  std::string wrapped = "const args = JSON.parse(argsJson);\n" + body;
  std::string args_json = args.dump();
  CallState* raw = state.release();
  bool posted = app.post([app, label, wrapped, args_json, raw] {
    GtkWindowBackend* window = gtk_window_of(app, label);
    if (!window) {
      raw->promise.set_value(base::Err(std::string("no window ") + label));
      delete raw;
      return;
    }
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "argsJson", "s", args_json.c_str());
    GVariant* arguments = g_variant_dict_end(&dict);
    webkit_web_view_call_async_javascript_function(
        window->view(), wrapped.c_str(), static_cast<gssize>(wrapped.size()), arguments, nullptr,
        nullptr, nullptr, &on_call_finished, raw);
  });
  if (!posted) {
    raw->promise.set_value(base::Err(std::string("the event loop has ended")));
    delete raw;
  }
  return future;
}

base::Status<Error> load_foreign_html(const AppHandle& app, const std::string& label,
                                      const std::string& html, const std::string& base_uri) {
  auto result = app.run_on_ui([&]() -> base::Status<Error> {
    GtkWindowBackend* window = gtk_window_of(app, label);
    if (!window) return base::Err(Error::window_not_found(label));
    window->allow_foreign();
    webkit_web_view_load_html(window->view(), html.c_str(), base_uri.c_str());
    return base::ok();
  });
  if (!result.ok()) return base::Err(std::move(result).error());
  return std::move(result).value();
}

}  // namespace shell::gtk
