/*
 * Puts the application together from its parts and hands back a shell::App ready to run. build_app
 * creates the shared Container first, then gives the builder its plug-ins, managed state and
 * hooks, builds the context on a thread with a large stack, and builds the App last. The start-up
 * work is not done here but packed into SetupSteps, which the builder's set-up hook passes to
 * setup_app once the Container is bound to the application. Most closures keep only the app handle
 * and look the Container up when called, each with its own answer for the case that it is absent.
 */
#include "setup/app_builder.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "app_config.h"
#include "app_stores.h"
#include "assets/asset_server.h"
#include "assets/embedded.h"
#include "commands/app_services.h"
#include "commands/ask_pellix_panel.h"
#include "commands/auth.h"
#include "commands/autostart.h"
#include "commands/dispatcher.h"
#include "commands/locale.h"
#include "commands/recording.h"
#include "commands/window.h"
#include "container.h"
#include "i18n/i18n.h"
#include "sentry_integration/sentry_integration.h"
#include "services/app_state.h"
#include "services/auth_service.h"
#include "services/notification_events.h"
#include "services/recording_service/recording_controller.h"
#include "services/recording_service/recording_service.h"
#include "services/recording_service/startup_backlog.h"
#include "services/updater/updater.h"
#include "services/updater/updater_plugin.h"
#include "setup/data_dirs.h"
#include "setup/deep_links.h"
#include "setup/setup_app.h"
#include "setup/shortcut_windows.h"
#include "setup/webview_recovery.h"
#include "shell/plugins/plugins.h"
#include "utils/api_urls.h"
#include "utils/environment.h"
#include "windows/desktop_window_services.h"
#include "windows/system_tray.h"
#include "windows/window_manager.h"
#include "windows/window_services.h"

namespace app_lib {
namespace {

// 8 * 1024 * 1024 is 8388608 bytes. The failure text in run_on_context_thread spells out the same
// size, so change the two together.
constexpr size_t kContextStackSize = 8 * 1024 * 1024;

// Lives on the stack of run_on_context_thread and is shared with the new thread by address. The
// join there keeps it valid and makes the result fields readable without a lock.
struct ContextJob {
  const std::function<void()>* build;
  std::string failure;
  bool failed = false;
};

// An exception leaving a thread's start function would end the process through std::terminate, so
// failures are written into the job and reported by the thread that joins.
void* context_thread_main(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    (*job->build)();
  } catch (const std::exception& e) {
    job->failed = true;
    job->failure = e.what();
  } catch (...) {
    job->failed = true;
    job->failure = "unknown error";
  }
  return nullptr;
}

}  // namespace

base::log::Settings log_settings() {
  // Worked out from the bundle identifier because logging starts before the App, and so any app
  // handle, exists.
  auto paths = shell::AppPaths::for_identifier(std::string(config::kBundleIdentifier));
  return base::log::Settings{
      .to_stdout = true,
      .file = paths.log / "pellix.log",
      .max_file_size = 5'000'000,
      .level = base::log::Level::info,
  };
}

// Returns only after `build` has finished, so the callable may capture the caller's locals by
// reference. A failure does not come back to the caller: the process ends with status 101.
void run_on_context_thread(const std::function<void()>& build) {
  ContextJob job{&build, {}, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // A thread's stack size is fixed when it is created, so it has to be set on the attributes
  // beforehand; they can be destroyed right after the creation without touching the thread.
  pthread_attr_setstacksize(&attr, kContextStackSize);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // pthread functions return the error number instead of setting errno, hence strerror(rc).
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    // Ends at once, without running exit handlers or static destructors.
    std::_Exit(101);
  }
  // The job's fields may be read only after the join; before it the other thread may still be
  // writing them.
  pthread_join(thread, nullptr);
  if (job.failed) {
    std::fprintf(stderr, "failed to create the application context: %s\n", job.failure.c_str());
    std::_Exit(101);
  }
}

// Turns launcher options into tray menu item ids, which on_second_instance feeds to the tray's own
// handler. The first match wins and "--" ends the search: {"app", "--quit", "--open"} gives
// "quit", while {"app", "--", "--quit"} gives none. Index 0 is skipped as the program name.
std::optional<std::string> launcher_action(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--") break;
    if (args[i] == "--open") return std::string("show");
    if (args[i] == "--quit") return std::string("quit");
  }
  return std::nullopt;
}

// Runs in the instance that is already open, with the arguments of the one just started. A
// launcher action acts exactly like the tray item of that id; a plain start brings "main" forward.
void on_second_instance(const shell::AppHandle& app, const std::vector<std::string>& args,
                        const std::string&) {
  if (auto item = launcher_action(args)) {
    base::log::info(kAppBuilderTarget, "Launcher action \"{}\" handed over by a new instance",
                    *item);
    system_tray::on_tray_menu_event(app, *item);
    return;
  }
  auto main = app.window(std::string(config::kMainWindow));
  // The results of the three calls below are dropped on purpose: a failed show must not keep the
  // window from being unminimized or focused.
  if (!main) return;
  (void)main->show();
  (void)main->unminimize();
  (void)main->set_focus();
  base::log::info(kAppBuilderTarget, "Focused main window due to new instance attempt");
}

namespace {

// Serves the program's own origin from the compiled front end, each page with its policy.
shell::AssetHandler make_asset_handler(const shell::CspPolicy& csp) {
  // Copies the policies, so the handler does not depend on the context, which build_app moves away
  // after creating it.
  assets::PolicyMap policy(csp.begin(), csp.end());
  auto server =
      std::make_shared<assets::AssetServer>(assets::embedded_asset_table(), std::move(policy));
  return [server](const shell::AssetRequest& request) {
    shell::AssetResponse response;
    auto served = server->serve(request.path);
    // An unknown path gets status 404 with an empty body.
    if (!served) {
      response.status = 404;
      response.mime_type = "text/plain";
      return response;
    }
    // The decoded buffer itself goes to the engine; it returns to the server's pool when read.
    response.shared_size = served->bytes.size();
    response.shared_body = served->bytes.owner();
    response.mime_type = std::move(served->mime_type);
    if (served->content_security_policy) {
      response.headers.emplace_back("Content-Security-Policy",
                                    std::move(*served->content_security_policy));
    }
    return response;
  };
}

// What the tray and a quit ask of the recording service.
void install_recording_controls(const shell::AppHandle& app) {
  // The closures look the Container up on each call instead of holding it, so each one needs an
  // answer for a missing Container.
  RecordingControls controls;
  controls.start_recording = [app] { return start_recording_from_notification(app); };
  controls.after_recording_started = [app](const std::string& source) {
    return after_recording_started(app, source.c_str());
  };
  controls.stop_recording = [app]() -> base::Status<AppError> {
    auto container = app.try_state<Container>();
    if (!container) return base::Err(AppError::internal("Container not available"));
    return container->recording->stop_recording(app);
  };
  // The stop keeps every chunk it could not deliver in the recording's chunk files, which the
  // next start delivers; the caller bounds the wait.
  controls.finalize_for_quit = [app](std::chrono::milliseconds limit) {
    auto container = app.try_state<Container>();
    // True here means that nothing is left to finalize, which also covers a missing Container and
    // no open meeting.
    if (!container || !meeting_open(*container->app_state->recording_state->read())) return true;
    auto stopped = container->recording->stop_recording(app);
    // Recognised by its text, which must stay identical to the recording service's message;
    // otherwise a stop already under way would count as a failed one and the quit would not wait
    // for it.
    if (!stopped.ok() && stopped.error().kind() == AppError::Kind::Recording &&
        stopped.error().message() == "Finalization already in progress") {
      // The user's own stop is under way: its outcome is the quit's.
      const auto deadline = std::chrono::steady_clock::now() + limit;
      // Polled every 100 ms, so the wait can overrun by about one step: with a limit of 250 ms the
      // tests fall near 0, 100, 200 and 300 ms, and the last one ends it.
      while (container->app_state->recording_state->read()->is_finalizing &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      // The end of finalizing alone does not mean success, since a failed stop leaves the meeting
      // open. The state is read again, so both a failed stop and a timeout with the meeting still
      // open answer false.
      return !meeting_open(*container->app_state->recording_state->read());
    }
    if (!stopped.ok()) {
      base::log::error(kAppBuilderTarget, "Failed to finalize the recording before quitting: {}",
                       stopped.error().to_string());
      return false;
    }
    return true;
  };
  controls.keep_on_disk_for_quit = [app](std::chrono::milliseconds bound) -> std::string {
    auto container = app.try_state<Container>();
    if (!container) return "nothing";
    return container->recording->keep_on_disk_for_quit(app, bound);
  };
  set_recording_controls(app, std::move(controls));
}

// Only fills in the callables; none of the steps runs here, and the order of the assignments does
// not decide the order in which they run.
SetupSteps setup_steps() {
  SetupSteps steps;
  steps.init_translations = [] { i18n::init_from_system(); };
  steps.effective_locale =
      [](const shell::AppHandle& app) -> base::Result<std::string, std::string> {
    return locale::effective_locale(settings_store(app), utils::Environment::process());
  };
  steps.set_locale = [](const std::string& code) { i18n::set_locale(code); };
  steps.current_locale = [] { return i18n::current_locale(); };
  steps.register_deep_link_listener = register_deep_link_listener;
  steps.remove_stale_temp_files = [](const shell::AppHandle& app) {
    std::error_code ec;
    // If the link cannot be read, this overload returns an empty path instead of throwing.
    remove_stale_temp_files(app.paths().data, std::filesystem::read_symlink("/proc/self/exe", ec));
  };
  steps.init_windows = [](const shell::AppHandle& app) {
    // The window services exist before anything can ask for them.
    install_window_services(app, make_window_services(app));
    // Controls and termination target are set before init_windows, so whatever it starts finds
    // them in place.
    install_recording_controls(app);
    system_tray::set_termination_target(app);
    return window_manager::init_windows(app, window_manager::process_arguments());
  };
  steps.build_tray = system_tray::build_system_tray;
  steps.resolve_api_urls = [](const shell::AppHandle& app) {
    // Resolving and the backlog share one job so that they run in sequence: as two jobs,
    // deliveries could start before the addresses are known. Set-up itself does not wait for
    // either.
    app.runtime().spawn([app] {
      auto container = app.try_state<Container>();
      if (!container) return;
      utils::resolve_api_urls(*container->api_urls, settings_store(app),
                              app.package_info().identifier);
      // Chunks an earlier run left on disk go to their meetings once the API is known.
      container->backlog->spawn(app);
    });
  };
  steps.verify_autostart = [](const shell::AppHandle& app) { window::verify_autostart(app); };
  steps.setup_global_shortcuts = [](const shell::AppHandle& app) {
    global_shortcuts::ShortcutsFactory make;
    // Two tests are needed: build_app registers the factory even when its caller passed an empty
    // one, so the state can be present while the function in it cannot be called. Either case
    // falls back to the headless shortcuts.
    if (auto configured = app.try_state<global_shortcuts::ShortcutsFactory>();
        configured && *configured) {
      make = *configured;
    } else {
      make = [] { return std::make_shared<shell::plugins::HeadlessShortcuts>(); };
    }
    return global_shortcuts::setup_global_shortcuts(app, make, [](const shell::AppHandle& a) {
      return global_shortcuts::make_shortcut_actions(a);
    });
  };
  steps.check_on_startup = [](const shell::AppHandle& app) {
    app.runtime().spawn([app] {
      // Handed over as a callable, so the update endpoint is not asked until check_on_startup
      // calls it. It uses the same settings and HTTP client as the page commands but returns the
      // offer directly, without a resource id.
      auto find_update = [app]() -> base::Result<std::optional<updater::Update>, std::string> {
        auto container = app.try_state<Container>();
        if (!container) return base::Err(std::string("Container not available"));
        std::error_code ec;
        auto made = updater::make_updater(app, container->auth_service->client(),
                                          std::filesystem::read_symlink("/proc/self/exe", ec));
        if (!made.ok()) return base::Err(made.error());
        return made->check();
      };
      // Runs on the runtime because both checks block on the network; the stop token gives the
      // check the runtime's stop signal.
      updater::check_on_startup(
          [app] { return settings::check_min_version(version_check_hooks(app)); }, find_update,
          app.runtime().stop_token());
    });
  };
  steps.setup_notification_listeners = [](const shell::AppHandle& app) {
    auto container = app.try_state<Container>();
    // The Container is looked up once, at set-up, but the recording flag is read on each call, so
    // the listeners see the current state. Without a Container the answer is "not recording".
    notification_events::setup_notification_event_listeners(app, [container] {
      return container && container->app_state->recording_state->read()->is_recording;
    });
  };
  return steps;
}

}  // namespace

void manage_panel_services(shell::Builder& builder) {
  // The conversion to the interface pointer is deliberate: the service is registered under the
  // interface type, not under the Desktop class, and lookups go by type.
  builder.manage(
      std::shared_ptr<NotificationWindowService>(std::make_shared<DesktopNotificationService>()));
  builder.manage(
      std::shared_ptr<AskPellixPanelService>(std::make_shared<DesktopAskPellixPanelService>()));
}

namespace {

// The windows' wiring over the program's shared state (the Container, the settings).
class ProgramWindowsWiring final : public WindowsWiring {
 public:
  bool signed_in(const shell::AppHandle& app) override {
    auto container = app.try_state<Container>();
    return container && container->auth_service->is_authenticated(auth_store(app));
  }
  bool meeting_active(const shell::AppHandle& app) override {
    auto container = app.try_state<Container>();
    // Also a recording whose stop runs or failed: the tray offers to finalize it, a quit
    // finalizes it (or keeps it on disk).
    return container &&
           meeting_open(*container->recording_service->app_state()->recording_state->read());
  }
  // All values come from one read of the state, so they agree with each other. Pause hides an
  // interruption: recording, paused and interrupted gives {true, true, time, false}; the same
  // without the pause gives {true, false, time, true}.
  RecordingClock recording_clock(const shell::AppHandle& app) override {
    auto container = app.try_state<Container>();
    if (!container) return {};
    const auto s = container->recording_service->app_state()->recording_state->read();
    return {s->is_recording, s->is_recording && s->is_paused, recorded_time(*s),
            s->is_recording && !s->is_paused && s->capture_interrupted};
  }
  bool ask_panel_blocked(const shell::AppHandle& app) override {
    auto container = app.try_state<Container>();
    // A missing Container counts as blocked, unlike the other questions here, which answer false:
    // the panel then stays closed.
    return !container || container->app_state->ask_pellix_panel_blocked();
  }
  void probe_page(const shell::AppHandle& app) override {
    webview_recovery::probe_webview_liveness(app);
  }
  base::Status<RecheckFailure> recheck_min_version(const shell::AppHandle& app) override {
    auto checked = settings::check_min_version(version_check_hooks(app));
    if (!checked.ok()) {
      // Tells a request that failed from other errors by the start of the error text, so that
      // constant has to remain the prefix of the request error. Any answer that arrives is a
      // success here.
      const bool unreachable = checked.error().starts_with(settings::kVersionCheckRequestFailed);
      return base::Err(RecheckFailure{checked.error(), unreachable});
    }
    return base::ok();
  }
  base::Status<std::string> refresh_overlay_visibility(const shell::AppHandle& app) override {
    auto container = app.try_state<Container>();
    if (!container) return base::Err(std::string("Container not available"));
    return commands::window::refresh_overlay_visibility(app, *container, settings_store(app));
  }
  base::Status<std::string> show_ask_panel(const shell::AppHandle& app) override {
    return commands::ask_pellix_panel::show_ask_pellix_panel(app);
  }
  base::Status<std::string> set_ask_panel_expanded(const shell::AppHandle& app,
                                                   bool expanded) override {
    return commands::ask_pellix_panel::set_ask_pellix_panel_expanded(app, expanded);
  }
};

}  // namespace

// Each call makes a new object. The class adds no fields and reads everything through the app
// handle, so the managed instance and the one inside the window services behave alike.
std::shared_ptr<WindowsWiring> make_windows_wiring() {
  return std::make_shared<ProgramWindowsWiring>();
}

// Takes both panel services from the application, so manage_panel_services has to have registered
// them on the builder first.
std::shared_ptr<WindowServices> make_window_services(const shell::AppHandle& app) {
  DesktopWindowServices::Wiring wiring;
  wiring.notifications = notification_service::of(app);
  wiring.ask_panel = ask_pellix_panel_service::of(app);
  wiring.program = make_windows_wiring();
  return std::make_shared<DesktopWindowServices>(app, std::move(wiring));
}

// Takes over the backend, dialogs, tray and shortcuts from the caller, which is how different
// implementations are put in. Folder and logging problems are printed and the start goes on; a
// failed build comes back as the error.
base::Result<shell::App, AppError> build_app(std::unique_ptr<shell::Backend> backend,
                                             std::shared_ptr<shell::plugins::Dialogs> dialogs,
                                             system_tray::TrayBackend tray,
                                             global_shortcuts::ShortcutsFactory shortcuts) {
  // 1. The shared state exists before anything of the framework.
  auto container = Container::create();
  {
    // The options come from the Container and the controller built from them goes back into it.
    // This must be done before the application runs, since the stop and quit controls use
    // container->recording without a null test.
    auto options = container->recording_options();
    options.deferred_version_check = [](const shell::AppHandle& app) {
      settings::deferred_version_check(version_check_hooks(app));
    };
    container->recording = std::make_shared<recording_service::RecordingController>(
        container->recording_service, std::move(options));
  }

  // 2-3. The builder, then logging: standard output and the log file, Info and above.
  shell::Builder builder;
  builder.backend(std::move(backend));
  // The data folder and logs/ hold the user's records: private from the first start.
  const auto paths = shell::AppPaths::for_identifier(std::string(config::kBundleIdentifier));
  // Comes before the log is opened, so that the log file is created in a folder that is already
  // private. Errors go to stderr because there is no log yet.
  for (const auto& dir : {paths.data, paths.log}) {
    if (auto made = make_private_dir(dir); !made.ok())
      std::fprintf(stderr, "%s\n", made.error().c_str());
  }
  if (auto logging = base::log::init(log_settings()); !logging.ok()) {
    std::fprintf(stderr, "%s\n", logging.error().c_str());
  }
  builder.plugin(shell::Plugin("log"));

  // 4. The framework plug-ins, in their fixed order.
  builder.plugin(shell::plugins::store_plugin());
  builder.plugin(shell::plugins::single_instance_plugin(
      {.on_second_instance = on_second_instance, .on_handed_over = {}}));
  // The launcher's Quit with no instance running has nothing to quit: no start either.
  shell::Plugin launcher_quit("launcher-quit");
  // Depends on being registered after the single-instance plug-in: a running instance has then
  // already been handed the arguments, and this set-up is reached only when there is none.
  launcher_quit.setup = [](const shell::AppHandle&) -> base::Status<std::string> {
    if (launcher_action(window_manager::process_arguments()) ==
        std::optional<std::string>("quit")) {
      base::log::info(kAppBuilderTarget,
                      "Quit asked for, but no instance is running - not starting");
      // Flushed by hand so that the line above is written before the process exits.
      base::log::flush();
      std::exit(0);
    }
    return base::ok();
  };
  builder.plugin(std::move(launcher_quit));
  builder.plugin(shell::plugins::deep_link_plugin({.install_handler = true}));
  builder.plugin(shell::plugins::autostart_plugin({"--hidden"}));
  builder.plugin(shell::plugins::dialog_plugin(std::move(dialogs)));
  builder.plugin(shell::plugins::fs_plugin());
  builder.plugin(shell::plugins::process_plugin());
  // No program path is passed, so the plug-in resolves the running executable at this point,
  // before any install can replace it.
  builder.plugin(updater::updater_plugin(container->auth_service->client()));
  builder.plugin(updater::resources_plugin());
  builder.plugin(shell::Plugin("nspanel-stub"));

  // Crash reports go through the shared client; crash files wait in the data directory.
  sentry_integration::configure(
      {container->auth_service->client(),
       shell::AppPaths::for_identifier(std::string(config::kBundleIdentifier)).data /
           "crash-reports",
       {}});

  // Links of other origins that the user follows in a window open in the browser, through
  // the same checks as open_browser.
  builder.external_opener([opener = container->opener](const std::string& url) {
    // A link that is refused or fails to open is logged and otherwise ignored; the address passes
    // through loggable_url before it reaches the log.
    if (auto opened = open_in_browser(url, *opener); !opened.ok()) {
      base::log::error(kAppBuilderTarget, "Failed to open {} in the browser: {}", loggable_url(url),
                       opened.error());
    }
  });

  // 5. Managed state and the hooks.
  builder.manage(container);
  builder.manage(make_windows_wiring());
  builder.manage(std::make_shared<system_tray::TrayBackend>(std::move(tray)));
  // Wrapped and registered even if the function is empty; setup_global_shortcuts tests for that.
  builder.manage(std::make_shared<global_shortcuts::ShortcutsFactory>(std::move(shortcuts)));
  manage_panel_services(builder);
  builder.on_window_event(window_manager::on_window_event);
  builder.setup([container](const shell::AppHandle& app) {
    // Binding comes first, because the steps that follow work on the Container.
    container->bind_application(app);
    return setup_app(app, setup_steps());
  });
  // One dispatcher is built here and shared, as const, by all calls from the pages.
  std::shared_ptr<const Dispatcher> dispatcher = make_dispatcher(container->audio_host);
  builder.invoke_handler([dispatcher](const shell::AppHandle& app, shell::Invoke& invoke) {
    return dispatcher->invoke_handler(app, invoke);
  });

  // 6. The application context, on its own large-stack thread.
  shell::Context context;
  run_on_context_thread([&] { context = config::build_app_context(); });
  // Has to stand between the two neighbouring steps: the policies exist only once the context is
  // built, and the context is moved into the application right after.
  builder.asset_handler(make_asset_handler(context.csp));

  // 7. The application.
  auto app = builder.build(std::move(context));
  if (!app.ok()) {
    return base::Err(AppError::framework({app.error().to_string(), app.error().to_string()}));
  }
  return std::move(app).value();
}

}  // namespace app_lib
