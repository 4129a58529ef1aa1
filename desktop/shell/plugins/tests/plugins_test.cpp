// The plug-ins registered on a real shell App over the headless backend: page calls through the
// bridge and the access check, the hand-over of a second launch, picked paths joining the scope.
#include "shell/plugins/plugins.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "shell/headless.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace shell::plugins {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using pellix_test::read_text;
using pellix_test::ScopedEnv;
using pellix_test::TempDir;
using pellix_test::write_text;

// The identifier com.example.io is also the folder name the tests expect under the data and
// runtime folders. Only the window "main" gets access, and only to the commands listed; the store
// and autostart plug-ins are absent from the list because their test reaches them through the
// app's state, not through page calls.
Context test_context() {
  Context context;
  context.package = {"Example", "Example", "1.1.0", "com.example.io", "AI meeting assistant", ""};
  WindowConfig main;
  main.label = "main";
  context.windows = {main};
  context.plugin_config["deep-link"] = {{"desktop", {{"schemes", {"example", "com.example.io"}}}},
                                        {"mobile", json::array()}};
  AccessRule rule;
  rule.windows = {"main"};
  for (const char* cmd :
       {"plugin:deep-link|get_current", "plugin:dialog|open", "plugin:dialog|save",
        "plugin:dialog|confirm", "plugin:dialog|message", "plugin:fs|read_file",
        "plugin:fs|write_text_file", "plugin:event|listen"}) {
    context.access.allowed[cmd] = {rule};
  }
  // The file scope is given as objects with a "path", and holds the data folder at any depth and
  // the direct children of the download folder. Anything under home_ / "Documents" is therefore
  // outside until it is picked.
  context.access.global_scopes["fs"].allow = {json{{"path", "$APPDATA/**"}},
                                              json{{"path", "$DOWNLOAD/*"}}};
  return context;
}

// Runs an App on a thread of its own (its UI thread) while the test plays the pages.
class PluginsTest : public ::testing::Test {
 protected:
  // Points the XDG folders and HOME into the temporary folder, so the plug-ins' files land there
  // and not in the real home. This has to happen before start() builds the app.
  PluginsTest()
      : data_env_("XDG_DATA_HOME", (home_ / "data").string()),
        config_env_("XDG_CONFIG_HOME", (home_ / "config").string()),
        home_env_("HOME", home_.path().string()) {}

  // Returns once the app is ready, so a test can call pages straight away. The builder is filled
  // on the test's thread, then moved to the new one, which both builds and runs the app. If the
  // build fails, the thread ends and drops the promise unset, and get() below throws instead of
  // waiting forever.
  void start(std::function<void(Builder&)> add_plugins) {
    auto made = headless::make_backend();
    controller_ = made.controller;
    Builder builder;
    builder.backend(std::move(made.backend));
    add_plugins(builder);
    std::promise<AppHandle> handle;
    auto handle_future = handle.get_future();
    thread_ = std::jthread([this, b = std::move(builder), h = std::move(handle)]() mutable {
      auto app = b.build(test_context());
      ASSERT_TRUE(app.ok()) << app.error().to_string();
      app->run([&h](const AppHandle& a, RunEvent& e) {
        if (e.kind == RunEvent::Kind::ready) h.set_value(a);
      });
    });
    app_.emplace(handle_future.get());
  }
  // Asks the loop to end; the join follows when thread_ is destroyed. Without the exit that join
  // would never return. A test that did not call start() has no handle and no thread, so nothing
  // is done.
  ~PluginsTest() override {
    if (app_) app_->exit(0);
  }

  // Plays a call from the page "main" and blocks the test's thread until the response is there, so
  // a dialog's answer has to be scripted before the call that opens it.
  InvokeResponse call(const std::string& cmd, InvokePayload payload = json::object(),
                      std::map<std::string, std::string> headers = {}) {
    return controller_->invoke("main", cmd, std::move(payload), std::move(headers)).get();
  }

  // The order of these members matters. home_ comes first because the environment values are built
  // from it, and thread_ comes last so that it is destroyed, and joined, first, while everything
  // the running app may use is still alive.
  TempDir home_;
  ScopedEnv data_env_, config_env_, home_env_;
  std::shared_ptr<headless::Controller> controller_;
  std::optional<AppHandle> app_;
  std::jthread thread_;
};

TEST_F(PluginsTest, StoresLiveInTheDataFolderAndAutostartIsNamedAfterTheProduct) {
  start([](Builder& b) {
    b.plugin(store_plugin());
    b.plugin(autostart_plugin({"--hidden"}));
  });
  auto store = app_->state<Stores>().open("settings.json");
  ASSERT_TRUE(store);
  (*store)->set("color_theme", "dark");
  ASSERT_TRUE((*store)->save());
  EXPECT_EQ(json::parse(read_text(home_ / "data" / "com.example.io" / "settings.json")),
            json({{"color_theme", "dark"}}));
  auto& autostart = app_->state<Autostart>();
  ASSERT_TRUE(autostart.enable());
  // The entry takes the product name, "Example", and not the identifier that names the data
  // folder.
  EXPECT_EQ(autostart.entry_path(), home_ / "config" / "autostart" / "Example.desktop");
  EXPECT_TRUE(*autostart.is_enabled());
}

TEST_F(PluginsTest, SecondLaunchReachesTheCallbackOnTheUiThreadAndEmitsItsLinks) {
  TempDir runtime;
  // Carries the arguments and the thread check from the UI thread to the test. It can be set only
  // once, so a repeated callback would throw.
  std::promise<std::pair<std::vector<std::string>, bool>> second;
  start([&](Builder& b) {
    b.plugin(single_instance_plugin(
        {.on_second_instance =
             [&second](const AppHandle& app, std::vector<std::string> args, std::string) {
               second.set_value({args, app.is_ui_thread()});
             },
         .on_handed_over = {},
         .runtime_dir = runtime.path()}));
    b.plugin(deep_link_plugin());
  });
  // The page has to listen before the launch is handed over, or the event would have no receiver.
  auto listen = controller_->listen("main", "deep-link://new-url").get();
  ASSERT_TRUE(listen.ok) << listen.error;
  EXPECT_EQ(call("plugin:deep-link|get_current").value, json(nullptr));
  // A later launch of the program (with the same identifier and runtime folder).
  auto handed = SingleInstance::acquire(
      {.identifier = "com.example.io", .runtime_dir = runtime.path(), .allowed_uid = {}},
      {{"example", "example://meeting/7?code=secret"}, "/"}, nullptr);
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_EQ(handed->role, SingleInstance::Role::handed_over);
  // Waits until the callback has run on the app's thread; the checks after it depend on that.
  auto [args, on_ui] = second.get_future().get();
  EXPECT_EQ(args, (std::vector<std::string>{"example", "example://meeting/7?code=secret"}));
  EXPECT_TRUE(on_ui);
  // Only the link is kept from the arguments: the program name "example" is dropped, although it
  // equals one of the schemes.
  EXPECT_EQ(call("plugin:deep-link|get_current").value, json({"example://meeting/7?code=secret"}));
  // The event reaches the page independently of the callback, so it is polled for. A timeout
  // leaves the list empty and fails the size check below.
  std::vector<headless::Delivery> got;
  (void)pellix_test::eventually([&] {
    got = controller_->received("main");
    return !got.empty();
  });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event, "deep-link://new-url");
  EXPECT_EQ(got[0].payload, json({"example://meeting/7?code=secret"}));
}

// A running instance that holds the claim but does not take the launch: the program does not
// start (it would be a second instance over the same stores) and says why.
TEST_F(PluginsTest, LaunchThatCannotBeHandedOverDoesNotStart) {
  TempDir runtime;
  const auto dir = runtime / "com.example.io";
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  // A flock belongs to the open file description, so this one also conflicts with a second open of
  // the same file inside this process.
  int lock = ::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);  // held, with no socket to hand over to
  // Built by hand and run on the test's own thread, because start() waits for the ready event,
  // which must not come here.
  auto made = headless::make_backend();
  Builder builder;
  builder.backend(std::move(made.backend));
  builder.plugin(single_instance_plugin(
      {.on_second_instance = {}, .on_handed_over = [] {}, .runtime_dir = runtime.path()}));
  auto app = builder.build(test_context());
  // Building succeeds all the same; the refusal shows only as run() returning 1 without a ready
  // event.
  ASSERT_TRUE(app.ok()) << app.error().to_string();
  bool ready = false;
  EXPECT_EQ(app->run([&](const AppHandle&, RunEvent& e) {
    if (e.kind == RunEvent::Kind::ready) ready = true;
  }),
            1);
  EXPECT_FALSE(ready);
  ::close(lock);
}

TEST_F(PluginsTest, PickedFilesBecomeReadableAndConfirmAnswersTheDialog) {
  // Shared with the plug-in, so the test can script answers and look at the dialogs shown while
  // the app runs.
  auto dialogs = std::make_shared<HeadlessDialogs>();
  start([&](Builder& b) {
    b.plugin(dialog_plugin(dialogs));
    b.plugin(fs_plugin());
  });
  const fs::path outside = home_ / "Documents" / "talk.mp3";
  write_text(outside, "ID3");
  const fs::path in_scope = home_ / "data" / "com.example.io" / "screenshots" / "s.png";
  write_text(in_scope, "png");

  // File contents come back as an array of byte values, here 112, 110, 103 for "png".
  EXPECT_EQ(call("plugin:fs|read_file", json{{"path", in_scope.string()}}).value,
            json({'p', 'n', 'g'}));
  auto refused = call("plugin:fs|read_file", json{{"path", outside.string()}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "forbidden path: " + outside.string());

  dialogs->script({.confirmed = false, .paths = {outside}});
  auto picked = call("plugin:dialog|open", json{{"options", {{"multiple", false}}}});
  ASSERT_TRUE(picked.ok) << picked.error;
  // With "multiple" false the answer is a single string, not a list of one.
  EXPECT_EQ(picked.value, json(outside.string()));
  // The same read that was refused above now succeeds, because picking the file added it to the
  // scope.
  EXPECT_EQ(call("plugin:fs|read_file", json{{"path", outside.string()}}).value,
            json({'I', 'D', '3'}));

  // Does not exist yet: picking a save target has to allow creating it.
  const fs::path transcript = home_ / "Documents" / "Meeting transcript.txt";
  dialogs->script({.confirmed = false, .paths = {transcript}});
  EXPECT_EQ(
      call("plugin:dialog|save", json{{"options", {{"defaultPath", "transcript.txt"}}}}).value,
      json(transcript.string()));
  const std::string text = "Hello, world";
  // The body is the raw text, so the path travels in a header, percent-encoded. relative_path()
  // drops the leading slash, which "%2F" puts back, and the 18 characters of "Meeting transcript"
  // are replaced to encode the space. The header ends in "Documents/Meeting%20transcript.txt" and
  // must decode to the path picked above.
  auto written =
      call("plugin:fs|write_text_file", Bytes(text.begin(), text.end()),
           {{"path", "%2F" + transcript.relative_path().string().replace(
                                 transcript.relative_path().string().find("Meeting transcript"), 18,
                                 "Meeting%20transcript")}});
  ASSERT_TRUE(written.ok) << written.error;
  EXPECT_EQ(read_text(transcript), text);

  dialogs->script({.confirmed = true, .paths = {}});
  EXPECT_EQ(
      call("plugin:dialog|confirm", json{{"message", "Delete?"}, {"okLabel", "Delete"}}).value,
      json(true));
  EXPECT_EQ(dialogs->shown().back().box.ok_label, "Delete");
  // An answer without paths is a cancelled dialog, which the page sees as null.
  dialogs->script({});
  EXPECT_EQ(call("plugin:dialog|open", json::object()).value, json(nullptr));
}

}  // namespace
}  // namespace shell::plugins
