// The core on the headless backend: build checks, start-up order, managed state, posting to the
// UI thread, window and run events, the built-in page, the delivery spacing of page listeners.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "shell/app.h"
#include "shell/headless.h"

namespace {

using nlohmann::json;

// Exercises the application core with a controller in place of real windows and pages. The usual
// path is to take this two-window configuration, adjust it, build it through a Harness and run the
// app, while hooks record what happens. Steps that need the event loop run on a worker thread
// started from setup, which also brings the run to its end. Most results are gathered in locals
// and compared after run has returned, and a worker is joined before the test ends.
shell::Context small_context() {
  shell::Context context;
  context.package = {"Demo", "demo", "1.2.3", "com.example.demo", "", ""};
  shell::WindowConfig main;
  main.label = "main";
  shell::WindowConfig side;
  side.label = "side";
  side.visible = false;
  context.windows = {main, side};
  context.csp = {{"default-src", "'self'"}};
  return context;
}

// Keeps the controller of the backend that moves into the builder, so a test can play the user and
// the pages while the app runs. The tests make a fresh one for each build.
struct Harness {
  shell::Builder builder;
  std::shared_ptr<shell::headless::Controller> controller;
  Harness() {
    auto made = shell::headless::make_backend();
    controller = made.controller;
    builder.backend(std::move(made.backend));
  }
};

TEST(Builder, RefusesBadConfiguration) {
  {
    // A bare builder instead of a Harness: no backend is set, and build answers that with a config
    // error.
    shell::Builder builder;
    EXPECT_EQ(builder.build(small_context()).error().kind(), shell::Error::Kind::config);
  }
  auto context = small_context();
  // The copy of the first window repeats the label "main", which the message must name.
  context.windows.push_back(context.windows.front());
  Harness h1;
  EXPECT_EQ(h1.builder.build(context).error().message(), "duplicate window label: main");
  Harness h2;
  // One plug-in is added and still counts as a duplicate: the name "event" is already taken by the
  // core, whose "plugin:event|listen" command the spacing test uses.
  h2.builder.plugin(shell::Plugin("event"));
  EXPECT_EQ(h2.builder.build(small_context()).error().message(), "duplicate plug-in name: event");
  Harness h3;
  auto empty_id = small_context();
  empty_id.package.identifier.clear();
  EXPECT_FALSE(h3.builder.build(empty_id).ok());
  // Page names that would not stand in a URL or a script as they are.
  for (const shell::PageNames& bad :
       {shell::PageNames{"", "demo"}, shell::PageNames{"Demo-app", "demo"},
        shell::PageNames{"demo app", "demo"}, shell::PageNames{"demo-app", ""},
        shell::PageNames{"demo-app", "de-mo"}, shell::PageNames{"demo-app", "x;alert(1)"},
        shell::PageNames{"1demo", "demo"}}) {
    Harness h;
    auto named = small_context();
    named.pages = bad;
    auto built = h.builder.build(named);
    ASSERT_FALSE(built.ok()) << bad.scheme << " " << bad.bridge;
    // rfind from position 0 gives 0 only if the message starts with this text, so what follows the
    // prefix is left open.
    EXPECT_EQ(built.error().message().rfind("invalid page names: ", 0), 0u);
  }
  // The accepted pair marks the other side of the limits: a hyphen, plus sign and dot pass in the
  // first name, a digit and underscore in the second, where the hyphen of "de-mo" was refused.
  EXPECT_TRUE(shell::is_valid_page_names({"demo-app+x.y", "demo_2"}));
}

// Every step appends to one vector, so the final comparison fixes the order across plug-ins, setup
// and run events. The window counts belong to it: plug-in setups see 0 windows, the application's
// setup sees both, and the exit event sees 0 again.
TEST(App, StartUpOrderStateAndExitCode) {
  Harness h;
  std::vector<std::string> order;
  struct Counter {
    int value = 7;
  };
  for (const char* name : {"first", "second"}) {
    shell::Plugin plugin(name);
    // The name is captured by value because the loop variable is gone by the time the setup runs;
    // the list it goes into outlives the run and is captured by reference.
    plugin.setup = [&order, name](const shell::AppHandle& app) -> base::Status<std::string> {
      order.push_back(std::string("plugin ") + name +
                      " windows=" + std::to_string(app.windows().size()));
      return base::ok();
    };
    h.builder.plugin(std::move(plugin));
  }
  h.builder.manage(std::make_shared<Counter>());
  h.builder.setup([&](const shell::AppHandle& app) -> base::Status<std::string> {
    EXPECT_TRUE(app.is_ui_thread());
    order.push_back("setup windows=" + std::to_string(app.windows().size()));
    EXPECT_EQ(app.state<Counter>().value, 7);
    // A type that was never managed reads as null, and a second value of a type already managed is
    // turned down with false.
    EXPECT_EQ(app.try_state<std::string>(), nullptr);
    EXPECT_FALSE(app.manage(std::make_shared<Counter>()));
    return base::ok();
  });
  auto app = h.builder.build(small_context());
  ASSERT_TRUE(app.ok());
  int code = app->run([&](const shell::AppHandle& handle, shell::RunEvent& event) {
    switch (event.kind) {
      case shell::RunEvent::Kind::ready:
        order.push_back("ready");
        handle.notify_resumed();
        handle.request_exit();
        break;
      case shell::RunEvent::Kind::resumed:
        order.push_back("resumed");
        break;
      case shell::RunEvent::Kind::exit_requested:
        order.push_back(event.exit_code ? "exit_requested " + std::to_string(*event.exit_code)
                                        : "exit_requested none");
        // Only the request without a code is prevented. The exit(3) made here raises a second
        // request that carries 3 and must pass; preventing that one as well would ask for yet
        // another exit each time.
        if (!event.exit_code) {
          event.prevent_exit();  // stays alive without a code
          handle.exit(3);
        }
        break;
      case shell::RunEvent::Kind::exit:
        order.push_back("exit windows=" + std::to_string(handle.windows().size()));
        handle.notify_resumed();  // after the exit began: never delivered
        break;
    }
  });
  EXPECT_EQ(code, 3);
  EXPECT_EQ(order,
            (std::vector<std::string>{"plugin first windows=0", "plugin second windows=0",
                                      "setup windows=2", "ready", "resumed", "exit_requested none",
                                      "exit_requested 3", "exit windows=0"}));
}

TEST(App, FailingSetupIsFatal) {
  Harness h;
  bool ready = false;
  h.builder.setup([](const shell::AppHandle&) -> base::Status<std::string> {
    return base::Err(std::string("tray icon missing"));
  });
  auto app = h.builder.build(small_context());
  // Building still succeeds, because setup runs inside run: its error shows up there as exit code
  // 1, and the ready event never comes.
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(app->run([&](const shell::AppHandle&, shell::RunEvent& e) {
    if (e.kind == shell::RunEvent::Kind::ready) ready = true;
  }),
            1);
  EXPECT_FALSE(ready);
}

TEST(App, WorkerRunsOnUiThreadAndWaits) {
  Harness h;
  std::thread worker;
  std::atomic<bool> after_exit_failed{false};
  h.builder.setup([&](const shell::AppHandle& app) -> base::Status<std::string> {
    // The handle is copied into the thread, which goes on after setup has returned. The inner
    // lambda can capture by reference, since run_on_ui waits for its result: 42 if it ran on the
    // UI thread, -1 if not.
    worker = std::thread([app] {
      auto answer = app.run_on_ui([&] { return app.is_ui_thread() ? 42 : -1; });
      EXPECT_EQ(answer.value(), 42);
      auto visible = app.window("side")->is_visible();
      EXPECT_FALSE(visible.value());
      EXPECT_EQ(app.window("nope"), std::nullopt);
      // Exit comes last, as the calls above need a running loop to answer them.
      app.exit(0);
    });
    return base::ok();
  });
  auto app = h.builder.build(small_context());
  ASSERT_TRUE(app.ok());
  // Taken before the run so that it can be tried again once the loop is over.
  auto handle = app->handle();
  EXPECT_EQ(app->run(), 0);
  worker.join();
  // The loop has ended: nothing runs on the UI thread any more, and the caller is told.
  auto late = handle.run_on_ui([] { return 1; });
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind(), shell::Error::Kind::ui_thread_gone);
}

TEST(App, CloseRequestsFocusAndLastWindow) {
  Harness h;
  std::vector<std::string> events;
  // Atomic because the worker sets it while the window event hook reads it.
  std::atomic<bool> allow_main_close{false};
  h.builder.on_window_event([&](const shell::Window& window, shell::WindowEvent& event) {
    switch (event.kind) {
      case shell::WindowEvent::Kind::close_requested:
        events.push_back(window.label() + " close_requested");
        // Only main is held back, and only until the flag is set. That is why main has two close
        // requests in the expected list and only the second is followed by its destruction.
        if (window.label() == "main" && !allow_main_close) event.prevent_close();
        break;
      case shell::WindowEvent::Kind::focused:
        events.push_back(window.label() + (event.focused ? " focused" : " blurred"));
        break;
      case shell::WindowEvent::Kind::destroyed:
        events.push_back(window.label() + " destroyed");
        break;
      case shell::WindowEvent::Kind::page_loaded:
        break;
    }
  });
  std::thread worker;
  h.builder.setup([&](const shell::AppHandle& app) -> base::Status<std::string> {
    worker = std::thread([app, &h, &allow_main_close] {
      auto side = *app.window("side");
      ASSERT_TRUE(side.show().ok());
      ASSERT_TRUE(side.set_focus().ok());
      EXPECT_TRUE(side.is_focused().value());
      EXPECT_FALSE(app.window("main")->is_focused().value());
      h.controller->user_close("main");  // prevented
      // Waiting for an empty task gives the UI thread a turn after the close request, before the
      // check that main is still there.
      ASSERT_TRUE(app.run_on_ui([] {}).ok());
      EXPECT_TRUE(app.window("main").has_value());
      ASSERT_TRUE(side.close().ok());
      // The label is gone from the app, while the window object still held here answers with an
      // error.
      EXPECT_FALSE(app.window("side").has_value());
      EXPECT_EQ(side.is_visible().error().kind(), shell::Error::Kind::window_not_found);
      // Destroying the last window asks to exit without a code.
      allow_main_close = true;
      ASSERT_TRUE(app.window("main")->close().ok());
    });
    return base::ok();
  });
  auto app = h.builder.build(small_context());
  ASSERT_TRUE(app.ok());
  std::vector<std::optional<int>> exit_requests;
  int code = app->run([&](const shell::AppHandle& handle, shell::RunEvent& event) {
    if (event.kind == shell::RunEvent::Kind::exit_requested) {
      exit_requests.push_back(event.exit_code);
      // The destroyed last window asks without a code; that request is prevented and replaced by
      // exit(5), whose own request passes. This gives the two entries, none and then 5, and the
      // return value 5.
      if (!event.exit_code) {
        event.prevent_exit();
        handle.exit(5);
      }
    }
  });
  worker.join();
  EXPECT_EQ(code, 5);
  EXPECT_EQ(exit_requests, (std::vector<std::optional<int>>{std::nullopt, 5}));
  // The first entry comes from start-up, before the worker acts. No "main focused" follows the end
  // of side: the focus does not go back to main by itself here, so main is later destroyed without
  // a blur.
  EXPECT_EQ(events, (std::vector<std::string>{"main focused", "main blurred", "side focused",
                                              "main close_requested", "side close_requested",
                                              "side blurred", "side destroyed",
                                              "main close_requested", "main destroyed"}));
}

TEST(App, BuiltInPageCarriesPolicyAndCors) {
  Harness h;
  h.builder.setup([](const shell::AppHandle& app) -> base::Status<std::string> {
    // An exit asked for during setup does not keep main from loading its page once, as the count
    // below shows.
    app.exit(0);
    return base::ok();
  });
  auto app = h.builder.build(small_context());
  ASSERT_TRUE(app.ok());
  app->run();
  auto loads = h.controller->loads("main");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].mime_type, "text/html");
  std::map<std::string, std::string> headers(loads[0].headers.begin(), loads[0].headers.end());
  // The configuration gives only default-src; the script-src part is added by the core.
  EXPECT_EQ(headers["Content-Security-Policy"], "default-src 'self'; script-src 'self'");
  EXPECT_EQ(headers["Access-Control-Allow-Origin"], "shell-app://localhost");
}

// The shared web process ends: every window, hidden or not, loads its page again, and the
// application's hook runs after the reloads; a page of another origin is not reloaded.
TEST(App, EndedWebProcessReloadsEveryWindow) {
  Harness h;
  std::vector<std::size_t> loads_at_hook;
  h.builder.on_web_process_ended([&](const shell::AppHandle& app) {
    // Counted inside the hook and not after the run, which proves that the reloads came before it:
    // one load at start-up and one reload make 2 for each window.
    loads_at_hook = {h.controller->loads("main").size(), h.controller->loads("side").size()};
    app.exit(0);
  });
  h.builder.setup([&](const shell::AppHandle&) -> base::Status<std::string> {
    // Moved to another origin before the process ends, so the reload passes this window over and
    // its count stays at 1.
    h.controller->load_foreign_page("third", "https://example.com/");
    h.controller->end_web_process();
    return base::ok();
  });
  auto context = small_context();
  shell::WindowConfig third;
  third.label = "third";
  third.visible = false;
  context.windows.push_back(third);
  auto app = h.builder.build(context);
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(app->run(), 0);
  EXPECT_EQ(loads_at_hook, (std::vector<std::size_t>{2, 2}));
  EXPECT_EQ(h.controller->loads("third").size(), 1u);
}

// A page listener that asks for a spacing gets at most one emission in that time; the others of
// the event still get every one, and a spacing past the limit is refused.
TEST(App, PageListenerSpacing) {
  Harness h;
  std::thread worker;
  std::vector<std::size_t> counts;
  std::string refusal;
  // Gives the listener's id, or 0 if the command was refused. Without a spacing the argument is
  // left out altogether.
  const auto listen = [&](const std::string& label, std::optional<std::uint64_t> spacing) {
    json args = {{"event", "level"}, {"target", {{"kind", "Any"}}}, {"handler", 1}};
    if (spacing) args["spacingMs"] = *spacing;
    auto answer = h.controller->invoke(label, "plugin:event|listen", args).get();
    return answer.ok ? answer.value.get<std::uint64_t>() : 0;
  };
  const auto count = [&](const std::string& label, std::uint64_t id) {
    std::size_t n = 0;
    // Matched by listener id, because main has several listeners for the same event.
    for (const auto& d : h.controller->received(label)) n += d.listener_id == id ? 1 : 0;
    return n;
  };
  // Waits until the listener without spacing has `n` deliveries (every emission reaches it).
  const auto wait_every = [&](std::uint64_t id, std::size_t n) {
    // The deadline turns a lost emission into a failed expectation instead of an endless loop.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (count("main", id) < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    // Must be exact: more than `n` deliveries fail just as a timeout does.
    return count("main", id) == n;
  };
  h.builder.setup([&](const shell::AppHandle& app) -> base::Status<std::string> {
    worker = std::thread([&, app] {
      // With a minute between deliveries, this listener and the one in side get the first emission
      // and nothing more during the test, hence 1 and 1 in the counts.
      const auto slow = listen("main", 60'000);
      const auto every = listen("main", std::nullopt);
      const auto side = listen("side", 60'000);
      const auto quick = listen("main", 1);
      // One millisecond past the limit; the 60'000 accepted above shows that the limit itself is
      // still allowed.
      auto refused = h.controller
                         ->invoke("main", "plugin:event|listen",
                                  json{{"event", "level"},
                                       {"target", {{"kind", "Any"}}},
                                       {"handler", 1},
                                       {"spacingMs", 60'001}})
                         .get();
      refusal = refused.error;
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(app.emit("level", i).ok());
      EXPECT_TRUE(wait_every(every, 3));
      // The quick one is due again once its millisecond has passed.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      // Three emissions have already arrived, so the first one sent here is number 4 for the
      // listener without spacing. Each round waits for its own emission before the next, until the
      // quick listener has its second delivery.
      for (std::size_t n = 4; count("main", quick) < 2 && std::chrono::steady_clock::now() < until;
           ++n) {
        EXPECT_TRUE(app.emit("level", 9).ok());
        EXPECT_TRUE(wait_every(every, n));
      }
      counts = {count("main", slow), count("side", side), count("main", quick)};
      app.exit(0);
    });
    return base::ok();
  });
  auto context = small_context();
  // Gives the listen command to the local pages of both windows, as small_context grants no
  // commands.
  context.access.allowed["plugin:event|listen"].push_back(
      {{"main", "side"}, {}, shell::ExecutionContext::local, {}});
  auto app = h.builder.build(context);
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(app->run(), 0);
  worker.join();
  EXPECT_EQ(counts, (std::vector<std::size_t>{1, 1, 2}));
  EXPECT_EQ(refusal,
            "invalid args `spacingMs` for command `plugin:event|listen`: at most 60000 expected");
  // The record begins with the very first emission, i = 0, so a spacing does not delay or replace
  // it.
  const auto first = h.controller->received("main").front();
  EXPECT_EQ(first.payload, 0);
}

}  // namespace
