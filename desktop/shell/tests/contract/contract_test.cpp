/*
 * Holds every backend to the same behaviour of windows, events, commands, access rules and page
 * loading. SetUp makes the page driver and registers the demo commands on a builder; a test may
 * then add its own handlers and calls run(), which attaches the backend, builds the app and keeps
 * the event loop on the calling thread while the test body runs on a worker. The body acts as the
 * pages through the driver and as native code through the app handle. State touched from both
 * threads is guarded by the fixture's mutex or read on the UI thread.
 */
#include "contract.h"

#include <algorithm>
#include <chrono>

#include "testing/eventually.h"

namespace contract_test {

using nlohmann::json;
using pellix_test::eventually;
using shell::InvokeResponse;
using namespace std::chrono_literals;

namespace {

// Window managers apply some requests a little later than asked.
constexpr auto kWindowManagerWait = 15s;

// Same order as the windows in four_windows(): one test compares app.windows() with this list
// index by index, so a window added there belongs here at the same place.
const std::vector<std::string> kLabels{"main", "overlay", "notification", "ask-example-panel"};

// The flags set here are repeated in the expectation table of the first test, so a change has to
// be made in both.
shell::WindowConfig secondary(std::string label, std::string title, double width, double height) {
  shell::WindowConfig w;
  w.label = std::move(label);
  w.url = "/test.html";
  w.title = std::move(title);
  w.size = {width, height};
  w.visible = false;
  w.decorations = false;
  w.transparent = true;
  w.always_on_top = true;
  w.skip_taskbar = true;
  w.resizable = false;
  w.shadow = false;
  return w;
}

}  // namespace

shell::Context four_windows() {
  shell::Context context;
  // The third value is the version that plugin:app|version must answer in the access test.
  context.package = {"Demo", "Demo", "1.1.0", "com.example.shelltest", "", ""};
  // Not the shell's defaults: every name the pages meet must come from here.
  context.pages = {"demo-app", "demo"};
  // The flags of main stay at the defaults of WindowConfig; the first test expects that to mean
  // visible, decorated, resizable and not on top.
  shell::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.size = {1366, 768};
  // WindowOperations asks for 100 by 100 and relies on this limit to stop the window at 800 by
  // 600.
  main.min_size = shell::LogicalSize{800, 600};
  context.windows = {main, secondary("overlay", "Demo Overlay", 50, 100),
                     secondary("notification", "Demo Notification", 470, 90),
                     secondary("ask-example-panel", "Ask Demo", 400, 600)};
  // Replaces the /test.html that secondary() has set. A driver may serve a page with inline
  // scripts under this path; the base driver answers it with the ordinary test page.
  context.windows[3].url = "/csp.html";
  context.csp = {{"default-src", "'self'"}};
  // One rule shared by the commands below: it names all four windows and holds for local pages,
  // not for pages of another origin.
  shell::AccessRule every{{"ask-example-panel", "main", "notification", "overlay"},
                          {},
                          shell::ExecutionContext::local,
                          {}};
  for (const char* key :
       {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to",
        "plugin:app|version", "plugin:demo|ping", "plugin:window|start_dragging",
        "plugin:window|internal_toggle_maximize"}) {
    context.access.allowed[key].push_back(every);
  }
  // Names main alone, so the same command has to succeed from main and fail from the other three
  // windows.
  context.access.allowed["plugin:demo|main_only"].push_back(
      {{"main"}, {}, shell::ExecutionContext::local, {}});
  return context;
}

// Prepares the driver and the builder but does not build the app, so a test can still add window
// event handlers or an opener before it calls run().
void ShellContract::SetUp() {
  driver_ = GetParam().make();
  // The skip returns from SetUp at once, and gtest then leaves out the test body, so nothing is
  // built on a backend that cannot run here.
  if (auto reason = driver_->skip_reason()) GTEST_SKIP() << *reason;

  shell::Plugin demo("demo");
  demo.command("ping", [](const shell::AppHandle&, shell::Invoke invoke) {
    invoke.responder.resolve("pong");
  });
  demo.command("main_only", [](const shell::AppHandle&, shell::Invoke invoke) {
    invoke.responder.resolve(true);
  });
  // Registered but absent from the access table. A refusal therefore shows the table at work and
  // not a missing command; the value "leak" would turn up in the answer if the check were passed
  // over.
  demo.command("secret", [](const shell::AppHandle&, shell::Invoke invoke) {
    invoke.responder.resolve("leak");
  });
  // The @INTERNALS@ mark is not JavaScript and has to be replaced with the context's name before a
  // page runs this. The stored type is "function" only if the bridge already exists when plug-in
  // scripts run.
  demo.init_scripts.push_back("window.__init_saw = typeof window.@INTERNALS@.invoke;");
  builder_.plugin(std::move(demo));

  // The result says whether the command was taken, not whether it succeeded: a bad argument is
  // rejected and still returns true, while false leads to the "not found" error. The invoke comes
  // by reference so that a branch can move it away and answer later.
  builder_.invoke_handler([this](const shell::AppHandle& app, shell::Invoke& invoke) {
    if (invoke.command == "echo") {
      // Counted before the argument is checked, so calls rejected for a bad or missing text count
      // too. The totals in the tests depend on this.
      ++echo_calls_;
      auto text = shell::arg<std::string>(invoke, "text");
      // The comma rejects first and then yields true, because a command with bad arguments has
      // still been handled.
      if (!text.ok()) return invoke.responder.reject(text.error()), true;
      invoke.responder.resolve(*text);
      return true;
    }
    if (invoke.command == "in_order") {  // keys not in sorted order
      // ordered_json keeps the order of insertion, where plain json would sort the keys to alpha,
      // zeta. Seeing zeta first in a page thus proves that the order survived the whole way.
      nlohmann::ordered_json answer;
      answer["zeta"] = 1;
      answer["alpha"] = 2;
      invoke.responder.resolve_in_order(std::move(answer));
      return true;
    }
    if (invoke.command == "whoami") {
      // The label comes from the shell's side of the invoke and not from the payload, so the tests
      // can use it to check which window a call was credited to.
      invoke.responder.resolve(invoke.window_label);
      return true;
    }
    if (invoke.command == "async_echo") {  // answered from a runtime worker
      // This handler returns before the worker answers, so the task must own the invoke; a
      // reference to the parameter would dangle. After the move nothing here may use invoke again.
      auto owned = std::make_shared<shell::Invoke>(std::move(invoke));
      app.runtime().spawn([owned] {
        auto text = shell::arg<std::string>(*owned, "text");
        if (!text.ok()) return void(owned->responder.reject(text.error()));
        // The added mark tells this answer from that of echo: "hey" comes back as "hey!".
        owned->responder.resolve(*text + "!");
      });
      return true;
    }
    return false;
  });
  // Resources are asked of the driver, so a backend can serve pages of its own beside the common
  // test page.
  builder_.asset_handler(
      [this](const shell::AssetRequest& request) { return driver_->asset(request); });
}

// Runs body on a worker while app->run() holds the calling thread, and returns the exit code, or
// -1 if the app cannot be built. The split is needed because driver calls block until a page
// answers, which it could not do if they held up the event loop. Handlers have to be on builder_
// before this call.
int ShellContract::run(std::function<void(const shell::AppHandle&, PageDriver&)> body) {
  driver_->attach(builder_);
  std::thread worker;
  builder_.setup([&](const shell::AppHandle& app) -> base::Status<std::string> {
    // Hands the driver its app handle before the worker exists, since the driver's page calls need
    // it from the first wait_ready on.
    driver_->start(app);
    // Collects the payloads that reach native code. The lock is needed because the test body reads
    // the list from the worker.
    auto id = app.listen("page-said", [this](const json& payload) {
      base::MutexLock lock(mutex_);
      native_payloads_.push_back(payload);
    });
    EXPECT_TRUE(id.ok());
    // app is copied because the parameter is only sure to live as long as the setup callback. body
    // is held by reference, which works because run() joins the worker before it returns.
    worker = std::thread([&, app] {
      bool ready = true;
      // wait_ready stands on the left of && so that it is called for each window even after one
      // has failed; the other way round the first failure would skip the rest.
      for (const auto& label : kLabels) ready = driver_->wait_ready(label) && ready;
      EXPECT_TRUE(ready) << "the test pages did not load";
      if (ready) body(app, *driver_);
      // Reached also when the pages did not load or an ASSERT has left body early, since ASSERT
      // returns from that function alone. Without it the event loop would go on and run() would
      // hang. A code set earlier by the body has to win: the last test exits with 4 first and
      // expects 4.
      app.exit(0);
    });
    return base::ok();
  });
  auto app = builder_.build(context_);
  EXPECT_TRUE(app.ok());
  if (!app.ok()) return -1;
  int code = app->run();
  // The thread object is empty if setup never started a worker, and joining an empty one throws.
  if (worker.joinable()) worker.join();
  return code;
}

// Polls the page until it holds at least count payloads of the event. After a timeout it returns
// what was read last, and it may return more than count, so callers compare the exact size to
// catch both lost and repeated deliveries.
std::vector<json> ShellContract::wait_received(const std::string& label, const std::string& event,
                                               std::size_t count) {
  // A generous wait for real pages; not a measure of speed.
  std::vector<json> got;
  (void)eventually(
      [&] {
        got = driver_->received(label, event);
        return got.size() >= count;
      },
      30s);
  return got;
}

TEST_P(ShellContract, FourWindowsWithTheirSizesAndFlagsOnlyMainShown) {
  run([](const shell::AppHandle& app, PageDriver&) {
    auto windows = app.windows();
    // Must stop the test on a mismatch: the loop below uses the same index for kLabels, which has
    // four entries.
    ASSERT_EQ(windows.size(), 4u);
    for (std::size_t i = 0; i < windows.size(); ++i) EXPECT_EQ(windows[i].label(), kLabels[i]);

    struct Expect {
      const char* label;
      std::uint32_t width, height;
      bool visible, decorations, resizable, on_top, skip_taskbar;
    };
    // Sizes are logical, as in four_windows(); the order of the flags is that of the struct's
    // members.
    const Expect expected[] = {{"main", 1366, 768, true, true, true, false, false},
                               {"overlay", 50, 100, false, false, false, true, true},
                               {"notification", 470, 90, false, false, false, true, true},
                               {"ask-example-panel", 400, 600, false, false, false, true, true}};
    for (const auto& e : expected) {
      auto window = *app.window(e.label);
      // The shell reports inner sizes in physical pixels, so the expected ones are scaled first:
      // the 50 by 100 overlay must measure 100 by 200 at a scale factor of 2.
      const double scale = window.scale_factor().value();
      auto size = window.inner_size().value();
      EXPECT_EQ(size.width, static_cast<std::uint32_t>(e.width * scale)) << e.label;
      EXPECT_EQ(size.height, static_cast<std::uint32_t>(e.height * scale)) << e.label;
      EXPECT_EQ(window.is_visible().value(), e.visible) << e.label;
      auto flags = window.flags().value();
      EXPECT_EQ(flags.decorations, e.decorations) << e.label;
      EXPECT_EQ(flags.resizable, e.resizable) << e.label;
      EXPECT_EQ(flags.always_on_top, e.on_top) << e.label;
      EXPECT_EQ(flags.skip_taskbar, e.skip_taskbar) << e.label;
    }
    EXPECT_EQ(app.window("overlay")->title().value(), "Demo Overlay");
    EXPECT_FALSE(app.window("overlay")->available_monitors().value().empty());
    EXPECT_TRUE(app.window("main")->primary_monitor().value().has_value());
    // rfind with position 0 tests for a prefix, so a query or fragment after the path would not
    // matter. The scheme comes from context.pages and the path from main's relative url.
    EXPECT_TRUE(app.window("main")->url().value().rfind("demo-app://localhost/index.html", 0) == 0);
  });
}

TEST_P(ShellContract, WindowOperations) {
  run([](const shell::AppHandle& app, PageDriver&) {
    auto overlay = *app.window("overlay");
    ASSERT_TRUE(overlay.show().ok());
    EXPECT_TRUE(overlay.is_visible().value());
    // The overlay starts on top by its config, so false can only be read back if the call took
    // effect.
    ASSERT_TRUE(overlay.set_always_on_top(false).ok());
    EXPECT_FALSE(overlay.is_always_on_top().value());
    ASSERT_TRUE(overlay.hide().ok());
    EXPECT_FALSE(overlay.is_visible().value());

    auto main = *app.window("main");
    // The minimum size holds.
    ASSERT_TRUE(main.set_size(shell::LogicalSize{100, 100}).ok());
    shell::PhysicalSize size;
    (void)eventually([&] {
      // Right after set_size the old width of 1366 may still be reported, so the checks below wait
      // for a smaller one. At a scale factor of 1 the request for 100 by 100 must then end at no
      // less than 800 by 600.
      size = main.inner_size().value();
      return size.width < 1366;
    });
    const double scale = main.scale_factor().value();
    EXPECT_GE(size.width, static_cast<std::uint32_t>(800 * scale));
    EXPECT_GE(size.height, static_cast<std::uint32_t>(600 * scale));
  });
}

TEST_P(ShellContract, FocusChangesAndPositionsReachTheHandler) {
  std::vector<std::string> focus;  // touched on the UI thread only
  builder_.on_window_event([&](const shell::Window& window, shell::WindowEvent& event) {
    if (event.kind == shell::WindowEvent::Kind::focused) {
      // Entries read like "main-" for a lost and "ask-example-panel+" for a gained focus; the
      // search below looks for exactly these strings.
      focus.push_back(window.label() + (event.focused ? "+" : "-"));
    }
  });
  run([&](const shell::AppHandle& app, PageDriver&) {
    auto main = *app.window("main");
    auto panel = *app.window("ask-example-panel");
    // Main must hold the focus before the panel takes it, otherwise there would be no loss of
    // focus to record as "main-".
    ASSERT_TRUE(eventually([&] { return main.is_focused().value(); }, kWindowManagerWait))
        << "main never got the focus";
    ASSERT_TRUE(panel.show().ok());
    ASSERT_TRUE(panel.set_focus().ok());
    EXPECT_TRUE(eventually([&] { return panel.is_focused().value() && !main.is_focused().value(); },
                           kWindowManagerWait));
    // Copies the list on the UI thread, where the handler writes it, so no lock is needed. Reading
    // focus directly from the worker would be a data race.
    auto seen = [&] { return app.run_on_ui([&] { return focus; }).value(); };
    EXPECT_TRUE(eventually(
        [&] {
          // Both searches use one snapshot: begin and end must come from the same vector, and each
          // call of seen() returns a new one.
          auto f = seen();
          return std::find(f.begin(), f.end(), "main-") != f.end() &&
                 std::find(f.begin(), f.end(), "ask-example-panel+") != f.end();
        },
        kWindowManagerWait));
    // A hidden window does not take the focus.
    auto overlay = *app.window("overlay");
    // The call itself has to succeed on a hidden window; it just must not give it the focus.
    ASSERT_TRUE(overlay.set_focus().ok());
    EXPECT_FALSE(overlay.is_focused().value());

    // Given in physical pixels because outer_position() answers in them, so the two compare
    // without scaling.
    ASSERT_TRUE(panel.set_position(shell::PhysicalPosition{200, 150}).ok());
    EXPECT_TRUE(eventually(
        [&] {
          return panel.outer_position().value() == shell::PhysicalPosition{200, 150};
        },
        kWindowManagerWait))
        << panel.outer_position().value().x << "," << panel.outer_position().value().y;
    auto monitor = panel.current_monitor().value();
    ASSERT_TRUE(monitor.has_value());
    EXPECT_GT(monitor->scale_factor, 0);
    EXPECT_GT(monitor->size.width, 0u);
  });
}

// Goes through the answers a page can get for an app command, from each window in turn: a value at
// once, a value from a worker, an unknown command, a wrong type and a missing key. The error texts
// are compared whole, so any change to their wording fails here.
TEST_P(ShellContract, InvokeAnswersNotFoundAndInvalidArgumentFromEveryWindow) {
  run([this](const shell::AppHandle&, PageDriver& pages) {
    for (const auto& label : kLabels) {
      auto ok = pages.invoke(label, "echo", {{"text", "hi"}});
      EXPECT_TRUE(ok.ok) << label << ": " << ok.error;
      EXPECT_EQ(ok.value, "hi");
      EXPECT_EQ(pages.invoke(label, "whoami", json::object()).value, label);
      auto later = pages.invoke(label, "async_echo", {{"text", "hey"}});
      EXPECT_EQ(later.value, "hey!") << later.error;

      auto missing = pages.invoke(label, "no_such_command", json::object());
      EXPECT_FALSE(missing.ok);
      EXPECT_EQ(missing.error, "Command no_such_command not found");
      // Exact names only.
      EXPECT_EQ(pages.invoke(label, "Echo", {{"text", "hi"}}).error, "Command Echo not found");

      auto bad = pages.invoke(label, "echo", {{"text", 5}});
      EXPECT_FALSE(bad.ok);
      EXPECT_EQ(
          bad.error,
          "invalid args `text` for command `echo`: invalid type: integer `5`, expected a string");
      EXPECT_EQ(pages.invoke(label, "echo", json::object()).error,
                "invalid args `text` for command `echo`: command echo missing required key text");
    }
    // Three counted calls per window, namely the good one, the one with 5 and the one without
    // text, times four windows. "Echo" and async_echo do not add to it.
    EXPECT_EQ(echo_calls_.load(), 12);
  });
}

TEST_P(ShellContract, EventsReachEveryWindowOrOneLabel) {
  run([this](const shell::AppHandle& app, PageDriver& pages) {
    for (const auto& label : kLabels) {
      // Each window listens to all three names, so a window without a "to-one" was left out by the
      // target and not for lack of a listener.
      for (const char* event : {"to-all", "to-one", "sentinel"}) {
        auto id = pages.listen(label, event);
        ASSERT_TRUE(id.ok) << label << ": " << id.error;
      }
    }
    ASSERT_TRUE(app.emit("to-all", {{"n", 1}}).ok());
    for (const auto& label : kLabels) {
      auto got = wait_received(label, "to-all", 1);
      // Exactly one: wait_received may return more than it was asked for, so a doubled delivery
      // fails here.
      ASSERT_EQ(got.size(), 1u) << label;
      EXPECT_EQ(got[0], json({{"n", 1}}));
    }
    ASSERT_TRUE(app.emit_to("overlay", "to-one", "only you").ok());
    ASSERT_TRUE(app.emit("sentinel", nullptr).ok());
    for (const auto& label : kLabels) {
      ASSERT_EQ(wait_received(label, "sentinel", 1).size(), 1u) << label;
      // Deliveries to one page keep their order: the sentinel came after the targeted event.
      EXPECT_EQ(pages.received(label, "to-one").size(), label == "overlay" ? 1u : 0u) << label;
    }
    // A page emits: every window and the native listeners get it; emit_to reaches one label.
    auto emitted =
        pages.invoke("main", "plugin:event|emit", {{"event", "to-all"}, {"payload", "from main"}});
    ASSERT_TRUE(emitted.ok) << emitted.error;
    auto to_one = pages.invoke("notification", "plugin:event|emit_to",
                               {{"target", {{"kind", "AnyLabel"}, {"label", "main"}}},
                                {"event", "to-one"},
                                {"payload", 2}});
    ASSERT_TRUE(to_one.ok) << to_one.error;
    for (const auto& label : kLabels) {
      // The second payload joins the first on each page, so the list is {"n": 1} followed by "from
      // main".
      auto got = wait_received(label, "to-all", 2);
      ASSERT_EQ(got.size(), 2u) << label;
      EXPECT_EQ(got[1], "from main");
    }
    // The earlier "to-one" went to overlay alone, so the 2 from this page must be the only entry
    // in main.
    EXPECT_EQ(wait_received("main", "to-one", 1), std::vector<json>{2});
    ASSERT_TRUE(
        pages.invoke("overlay", "plugin:event|emit", {{"event", "page-said"}, {"payload", 7}}).ok);
    {
      // Read without waiting: the test demands that native listeners have run by the time the
      // page's emit is answered. The lock ends with this block because the listener takes the same
      // mutex, and holding it across the next emit could block that listener.
      base::MutexLock lock(mutex_);
      EXPECT_EQ(native_payloads_, std::vector<json>{7});
    }
    // An event no page listens to still reaches the native listeners; a page that listens
    // afterwards gets the next emission.
    ASSERT_TRUE(app.emit("page-said", 8).ok());
    {
      base::MutexLock lock(mutex_);
      EXPECT_EQ(native_payloads_, (std::vector<json>{7, 8}));
    }
    ASSERT_TRUE(pages.listen("notification", "page-said").ok);
    ASSERT_TRUE(app.emit("page-said", 9).ok());
    // Only the 9 is expected: 7 and 8 were sent before this page listened, and past events are not
    // replayed.
    EXPECT_EQ(wait_received("notification", "page-said", 1), std::vector<json>{9});
    // Names outside the event form are refused, natively and from pages.
    EXPECT_FALSE(app.emit("Bad Name", nullptr).ok());
    EXPECT_FALSE(pages.invoke("main", "plugin:event|emit", {{"event", "x');alert(1)//"}}).ok);
    // Lowercase names with a hyphen, such as "to-all", pass in this test, so it is the capitals
    // that set this one apart.
    EXPECT_FALSE(pages.listen("main", "Not-Valid").ok);
  });
}

TEST_P(ShellContract, PluginCommandsPassTheAccessTable) {
  run([](const shell::AppHandle&, PageDriver& pages) {
    for (const auto& label : kLabels) {
      EXPECT_EQ(pages.invoke(label, "plugin:demo|ping", json::object()).value, "pong") << label;
      EXPECT_EQ(pages.invoke(label, "plugin:app|version", json::object()).value, "1.1.0") << label;
      // The first is registered and the last belongs to no plug-in here, yet both must give the
      // same text, so the answer does not tell a page whether a command exists.
      for (const char* refused :
           {"plugin:demo|secret", "plugin:window|set_focus", "plugin:log|log", "plugin:nope|x"}) {
        auto answer = pages.invoke(label, refused, json::object());
        EXPECT_FALSE(answer.ok) << label << " " << refused;
        EXPECT_EQ(answer.error, std::string("Command ") + refused + " not allowed by ACL");
      }
      auto main_only = pages.invoke(label, "plugin:demo|main_only", json::object());
      EXPECT_EQ(main_only.ok, label == "main") << label;
    }
  });
}

// The commands behind a page's own title bar, checked with no mouse button held and on a window of
// fixed size.
TEST_P(ShellContract, DragRegionCommandsMoveAndMaximize) {
  run([](const shell::AppHandle& app, PageDriver& pages) {
    auto main = *app.window("main");
    // No button is held: the drag has nothing to follow and the window stays where it is.
    auto before = main.outer_position().value();
    EXPECT_TRUE(pages.invoke("main", "plugin:window|start_dragging", json::object()).ok);
    EXPECT_EQ(main.outer_position().value(), before);
    ASSERT_TRUE(pages.invoke("main", "plugin:window|internal_toggle_maximize", json::object()).ok);
    // The new state is awaited before the next toggle, because what a toggle does depends on the
    // state it finds.
    EXPECT_TRUE(eventually([&] { return main.is_maximized().value(); }, kWindowManagerWait));
    ASSERT_TRUE(pages.invoke("main", "plugin:window|internal_toggle_maximize", json::object()).ok);
    EXPECT_TRUE(eventually([&] { return !main.is_maximized().value(); }, kWindowManagerWait));
    // A window the user may not resize is not maximized either.
    ASSERT_TRUE(app.window("overlay")->show().ok());
    ASSERT_TRUE(
        pages.invoke("overlay", "plugin:window|internal_toggle_maximize", json::object()).ok);
    EXPECT_FALSE(app.window("overlay")->is_maximized().value());
  });
}

TEST_P(ShellContract, PageOfAnotherOriginCannotInvokeOrListen) {
  run([this](const shell::AppHandle& app, PageDriver& pages) {
    // Registered while the window still shows its own page, so that there is a listener for the
    // change of page to drop.
    ASSERT_TRUE(pages.listen("notification", "to-all").ok);
    pages.load_foreign("notification");
    const std::string refusal = "Pages of another origin cannot invoke commands";
    auto answer = pages.invoke("notification", "echo", {{"text", "hi"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, refusal);
    // The access table lists this command for the notification window, so the label alone would
    // let it pass. The refusal must be the one about origin, not the one about the ACL.
    auto acl = pages.invoke("notification", "plugin:event|listen",
                            {{"event", "to-all"}, {"target", {{"kind", "Any"}}}, {"handler", 1}});
    EXPECT_FALSE(acl.ok);
    EXPECT_EQ(acl.error, refusal);
    // Zero shows that the refusal came before the handler and not merely in place of its answer.
    EXPECT_EQ(echo_calls_.load(), 0);
    // Its listeners went with the old page: nothing is delivered to the foreign one.
    ASSERT_TRUE(app.emit("to-all", 1).ok());
    ASSERT_TRUE(pages.listen("main", "to-all").ok);
    ASSERT_TRUE(app.emit("to-all", 2).ok());
    // Main began to listen after the first emission, so it gets the second alone. Its arrival
    // marks the point at which the notification window is checked for stray deliveries.
    ASSERT_EQ(wait_received("main", "to-all", 1).size(), 1u);
    EXPECT_TRUE(pages.received("notification", "to-all").empty());
  });
}

TEST_P(ShellContract, MessageWithoutTheMainFrameKeyIsRefused) {
  // The skip has to come before run(), so that no app is started for a backend without scripts.
  if (!driver_->has_script_engine()) GTEST_SKIP() << "the headless backend runs no page scripts";
  run([this](const shell::AppHandle&, PageDriver& pages) {
    // What any frame but the main one can send: the channel itself, without the bridge's key.
    const std::string post =
        "window.webkit.messageHandlers.demo.postMessage(JSON.stringify({cmd: 'echo', "
        "payload: {text: 'hi'}, headers: {}})).then(function (r) { return JSON.parse(r); })";
    auto answer = pages.page_value("main", post);
    // The default is true, so an answer that lacks the ok field fails the check and does not pass
    // as a refusal.
    EXPECT_EQ(answer.value("ok", true), false) << answer.dump();
    EXPECT_EQ(answer.value("error", ""), "Invoke from a frame that may not invoke");
    EXPECT_EQ(echo_calls_.load(), 0);
    // Beyond the size cap: refused before it is parsed.
    const std::string big =
        "window.webkit.messageHandlers.demo.postMessage('x'.repeat(5 * 1024 * 1024))"
        ".then(function (r) { return JSON.parse(r); })";
    // The 5,242,880 characters are not JSON either, so this text, and not one about parsing, shows
    // that the size is looked at first.
    EXPECT_EQ(pages.page_value("main", big).value("error", ""), "Invoke message too large");
    // The refused messages must leave the channel working for the page's own bridge.
    EXPECT_TRUE(pages.invoke("main", "echo", {{"text", "hi"}}).ok);
  });
}

// Covers a batch that succeeds, one that fails in the middle and one without the key. In the
// second, then() turns the rejection into a plain value, so that the error text itself can be
// compared.
TEST_P(ShellContract, InvokesOfOneMessageAreAnsweredInOneReplyInOrder) {
  if (!driver_->has_script_engine()) GTEST_SKIP() << "the headless backend runs no page scripts";
  run([this](const shell::AppHandle&, PageDriver& pages) {
    // The first answer comes last, from a worker: the one reply waits for it and keeps the order.
    EXPECT_EQ(
        pages.page_value("overlay",
                         "window.__DEMO_INTERNALS__.invokeAll([{cmd: 'async_echo', payload: "
                         "{text: 'a'}}, {cmd: 'whoami'}, {cmd: 'echo', payload: {text: 'b'}}])"),
        json::array({"a!", "overlay", "b"}));
    // Every command runs; the promise rejects with the first error in order.
    EXPECT_EQ(
        pages.page_value("main",
                         "window.__DEMO_INTERNALS__.invokeAll([{cmd: 'echo', payload: {text: "
                         "'c'}}, {cmd: 'no_such_command'}, {cmd: 'echo', payload: {text: 5}}])"
                         ".then(function () { return 'resolved'; }, function (e) { return e; })"),
        "Command no_such_command not found");
    // One from "b" in the first batch, then "c" and the rejected 5 in the second. The last shows
    // that a batch goes on after a failed command; async_echo does not count.
    EXPECT_EQ(echo_calls_.load(), 3);
    // A batch without the main frame's key is refused whole, in one answer.
    const std::string post =
        "window.webkit.messageHandlers.demo.postMessage(JSON.stringify([{cmd: 'echo', payload: "
        "{text: 'hi'}, headers: {}}, {cmd: 'whoami', headers: {}}])).then(function (r) { return "
        "JSON.parse(r); })";
    // One object and not an array of two: the refusal stands for the whole batch. The count below
    // stays at 3, so its echo did not run.
    EXPECT_EQ(pages.page_value("main", post),
              json({{"ok", false}, {"error", "Invoke from a frame that may not invoke"}}));
    EXPECT_EQ(echo_calls_.load(), 3);
  });
}

TEST_P(ShellContract, AnAnswerGivenInOrderReachesThePageInThatOrder) {
  run([](const shell::AppHandle&, PageDriver& pages) {
    auto answer = pages.invoke("main", "in_order", json::object());
    ASSERT_TRUE(answer.ok) << answer.error;
    // Plain json compares objects without regard to key order, so this checks the values alone;
    // the order is checked below in a way that depends on the backend.
    EXPECT_EQ(answer.value, json({{"zeta", 1}, {"alpha", 2}}));
    if (!pages.has_script_engine()) {
      ASSERT_TRUE(answer.ordered.has_value());
      EXPECT_EQ(answer.ordered->dump(), R"({"zeta":1,"alpha":2})");
      return;
    }
    // An array keeps its order in json, unlike an object, and Object.keys lists names such as
    // these in the order they were added.
    const json keys = json::array({"zeta", "alpha"});
    EXPECT_EQ(pages.page_value("main",
                               "window.__DEMO_INTERNALS__.invoke('in_order').then(function (v) "
                               "{ return Object.keys(v); })"),
              keys);
    // Inside a batch as well.
    EXPECT_EQ(pages.page_value("overlay",
                               "window.__DEMO_INTERNALS__.invokeAll([{cmd: 'whoami'}, {cmd: "
                               "'in_order'}]).then(function (v) { return Object.keys(v[1]); })"),
              keys);
  });
}

TEST_P(ShellContract, LinkToAnotherOriginOpensOutsideAndTheWindowStays) {
  std::vector<std::string> opened;
  // Takes the place of the real opener, so no browser starts. The body polls the list from the
  // worker, hence the lock.
  builder_.external_opener([&](const std::string& url) {
    base::MutexLock lock(mutex_);
    opened.push_back(url);
  });
  run([&](const shell::AppHandle& app, PageDriver& pages) {
    // The .invalid domain is reserved and never resolves, so the outcome does not depend on a
    // network.
    const std::string target = "https://example.invalid/elsewhere";
    pages.follow_link("main", target);
    (void)eventually(
        [&] {
          base::MutexLock lock(mutex_);
          return !opened.empty();
        },
        30s);
    {
      base::MutexLock lock(mutex_);
      // Comparing the whole list also checks that the link was opened once and with its address
      // unchanged.
      EXPECT_EQ(opened, std::vector<std::string>{target});
    }
    EXPECT_TRUE(
        shell::is_own_origin(app.window("main")->url().value(), app.context().pages.origin()));
    // The address alone could be right on a broken page; an answered invoke shows that the old
    // page is still alive.
    EXPECT_EQ(pages.invoke("main", "whoami", json::object()).value, "main");
  });
}

// A page counts as loaded once its load has ended; a reload makes it loading until it ends
// again (at once in the headless backend, whose loads end as they begin).
TEST_P(ShellContract, PageLoadedStateFollowsEachLoad) {
  run([&](const shell::AppHandle& app, PageDriver& pages) {
    auto loaded = [&](const std::string& label) {
      return eventually(
          [&] {
            // The query may fail, so the result is tested before it is read; a failed one counts
            // as not loaded yet and is asked again.
            auto state = app.window(label)->is_page_loaded();
            return state.ok() && *state;
          },
          30s);
    };
    for (const auto& label : kLabels) EXPECT_TRUE(loaded(label)) << label;
    ASSERT_TRUE(app.window("main")->reload().ok());
    // Asked at once and without waiting, since the loading state has to be visible as soon as
    // reload() returns.
    if (pages.has_script_engine()) {
      EXPECT_FALSE(*app.window("main")->is_page_loaded());
    }
    EXPECT_TRUE(loaded("main"));
    // The reload makes a new document, so the test script and the bridge have to be there again
    // before the page can be used.
    ASSERT_TRUE(pages.wait_ready("main"));
    EXPECT_EQ(pages.invoke("main", "whoami", json::object()).value, "main");
  });
}

TEST_P(ShellContract, PagesMeetTheShellUnderTheContextsNames) {
  if (!driver_->has_script_engine()) GTEST_SKIP() << "the headless backend runs no page scripts";
  run([](const shell::AppHandle&, PageDriver& pages) {
    // location.protocol includes the colon, so the scheme "demo-app" of the context reads as
    // "demo-app:".
    EXPECT_EQ(pages.page_value("main", "location.protocol"), "demo-app:");
    EXPECT_EQ(pages.page_value("main", "window.__init_saw"), "function");  // a plug-in's script
    EXPECT_EQ(pages.page_value("main", "window.__DEMO_METADATA__.currentWindow.label"), "main");
    // The comparison is made in the page because undefined has no JSON form to send back.
    EXPECT_EQ(pages.page_value("main", "window.__SHELL_INTERNALS__ === undefined"), true);
  });
}

TEST_P(ShellContract, InlineScriptWithoutItsHashIsBlocked) {
  if (!driver_->has_script_engine()) GTEST_SKIP() << "the headless backend runs no page scripts";
  run([](const shell::AppHandle&, PageDriver& pages) {
    // The panel is the window that loads /csp.html. This line gives the next one its meaning:
    // without it, a page that ran no script at all would also seem to block the second one.
    EXPECT_EQ(pages.page_value("ask-example-panel", "window.__hashed_ran === true"), true);
    EXPECT_EQ(pages.page_value("ask-example-panel", "window.__unhashed_ran === undefined"), true);
  });
}

TEST_P(ShellContract, CloseRequestCanBePreventedAndExitCodeReturns) {
  // Declared before run() and read after it has returned, when the event loop has ended, so it
  // needs no lock.
  std::vector<std::string> closed;
  builder_.on_window_event([&](const shell::Window& window, shell::WindowEvent& event) {
    if (event.kind == shell::WindowEvent::Kind::close_requested && window.label() == "main") {
      // Applies to main only; the overlay's request goes through and ends in a destroyed event.
      event.prevent_close();
    }
    if (event.kind == shell::WindowEvent::Kind::destroyed) closed.push_back(window.label());
  });
  int code = run([](const shell::AppHandle& app, PageDriver&) {
    ASSERT_TRUE(app.window("main")->close().ok());
    ASSERT_TRUE(app.window("overlay")->close().ok());
    // An empty task that waits its turn on the UI thread, so both close requests have been dealt
    // with before the windows are looked up.
    ASSERT_TRUE(app.run_on_ui([] {}).ok());
    EXPECT_TRUE(app.window("main").has_value());
    EXPECT_FALSE(app.window("overlay").has_value());
    // Comes before the exit(0) that run() sends after each body, and has to be the code that
    // counts.
    app.exit(4);
  });
  EXPECT_EQ(code, 4);
  ASSERT_FALSE(closed.empty());
  // Only the first entry is checked, as the exit may destroy further windows. Main was asked to
  // close first, so its label would stand here had the request not been prevented.
  EXPECT_EQ(closed.front(), "overlay");
}

}  // namespace contract_test
