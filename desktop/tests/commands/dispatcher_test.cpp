/*
 * Drives a dispatcher through a headless app that has the four application windows, to pin how
 * arguments are read from a payload, how command names are matched and what a calling window sees
 * of itself. The fixture fills the dispatcher with small bodies that echo what they extracted and
 * hooks it into the app builder together with a managed container. The tests then call invoke on
 * the app with a window label, a command and sometimes a payload, and compare the reply. The last
 * test needs no app: it holds the program's own dispatcher against the command table.
 */
#include "commands/dispatcher.h"

#include <gtest/gtest.h>

#include "support/headless_app.h"

namespace {

using app_lib::CommandCall;
using app_lib::CommandResult;
using app_lib::Dispatcher;
using nlohmann::json;

// Echoes what a body read, so that the table below can look at the extraction.
std::shared_ptr<Dispatcher> echo_dispatcher() {
  auto d = std::make_shared<Dispatcher>();
  d->add("set_overlay_enabled", [](const CommandCall& c) -> CommandResult {
    // A failed extraction is handed on unchanged, which lets the table below look for the key's
    // name in the rejection text. The string "true" is refused here; it is not converted to a
    // bool.
    auto enabled = shell::arg<bool>(c.invoke, "enabled");
    if (!enabled.ok()) return base::Err(enabled.error());
    // has_state tells whether the container managed in SetUp reached the body, since the page
    // itself sends nothing about it.
    return json{{"enabled", *enabled}, {"has_state", c.container != nullptr}};
  });
  d->add("get_app_icon", [](const CommandCall& c) -> CommandResult {
    // The type sets the range: 4294967295 is the largest 32-bit value and comes back intact, while
    // 4294967296 must be refused and not wrap round to 0. The table also expects -1 and 1.5 to be
    // refused.
    auto pid = shell::arg<std::uint32_t>(c.invoke, "pid");
    if (!pid.ok()) return base::Err(pid.error());
    return json(*pid);
  });
  d->add("capture_context_screenshot", [](const CommandCall& c) -> CommandResult {
    auto pid = shell::arg<std::optional<std::uint32_t>>(c.invoke, "pid");
    if (!pid.ok()) return base::Err(pid.error());
    // Two layers are opened here: pid.ok() says that the extraction worked, *pid whether a number
    // was given, **pid is the number. A missing key and an explicit null both end as "none".
    return *pid ? json(**pid) : json("none");
  });
  d->add("webview_liveness_pong", [](const CommandCall& c) -> CommandResult {
    // The table sends 18446744073709551615, the largest 64-bit value, which would lose its last
    // digits if it passed through a double on the way.
    auto nonce = shell::arg<std::uint64_t>(c.invoke, "nonce");
    if (!nonce.ok()) return base::Err(nonce.error());
    return json(*nonce);
  });
  d->add("set_user_context", [](const CommandCall& c) -> CommandResult {
    auto user = shell::arg<std::optional<std::string>>(c.invoke, "userId");
    if (!user.ok()) return base::Err(user.error());
    return *user ? json(**user) : json("none");
  });
  d->add("get_system_locale", [](const CommandCall&) -> CommandResult { return json("en-US"); });
  d->add("open_browser", [](const CommandCall& c) -> CommandResult {
    auto url = shell::arg<std::string>(c.invoke, "url");
    if (!url.ok()) return base::Err(url.error());
    return json(*url);
  });
  d->add("get_current_window_label",
         [](const CommandCall& c) -> CommandResult { return json(c.invoke.window_label); });
  d->add("start_recording", [](const CommandCall& c) -> CommandResult {
    // Depends on the container managed in SetUp; without it the tests that expect start_recording
    // to succeed would get this error.
    if (!c.container) return base::Err(std::string("no container"));
    return json("started");
  });
  d->add("simulate_webview_death", [](const CommandCall&) -> CommandResult {
    // Nothing here catches the exception, so the caller gets an answer only if the code that runs
    // the body turns it into an error reply.
    throw std::runtime_error("thrown inside the body");
  });
  return d;
}

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatcher_ = echo_dispatcher();
    app_ = std::make_unique<pellix_test::HeadlessApp>(
        pellix_test::four_window_context(), [&](shell::Builder& b) {
          b.manage(app_lib::Container::create());
          // The handler captures its own shared_ptr copy, so the dispatcher lives as long as the
          // handler does, whatever happens to the fixture's member.
          b.invoke_handler([d = dispatcher_](const shell::AppHandle& app, shell::Invoke& inv) {
            return d->invoke_handler(app, inv);
          });
        });
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use app_
    // without checking it again.
    ASSERT_TRUE(app_->ok()) << app_->error();
  }
  std::shared_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<pellix_test::HeadlessApp> app_;
};

TEST_F(DispatcherTest, ArgumentExtractionEdgeCases) {
  struct Case {
    const char* command;
    shell::InvokePayload payload;
    bool ok;
    json value;            // when ok
    const char* contains;  // part of the rejection text when !ok
  } cases[] = {
      {"set_overlay_enabled", json{{"enabled", true}}, true,
       json{{"enabled", true}, {"has_state", true}}, ""},
      {"set_overlay_enabled", json{{"enabled", "true"}}, false, {}, "enabled"},
      {"set_overlay_enabled", json::object(), false, {}, "enabled"},
      {"get_app_icon", json{{"pid", 4294967295u}}, true, json(4294967295u), ""},
      {"get_app_icon", json{{"pid", -1}}, false, {}, "pid"},
      {"get_app_icon", json{{"pid", 4294967296u}}, false, {}, "pid"},
      {"get_app_icon", json{{"pid", 1.5}}, false, {}, "pid"},
      {"capture_context_screenshot", json::object(), true, json("none"), ""},
      {"capture_context_screenshot", json{{"pid", nullptr}}, true, json("none"), ""},
      {"webview_liveness_pong", json{{"nonce", 18446744073709551615u}}, true,
       json(18446744073709551615u), ""},
      {"webview_liveness_pong", json{{"nonce", "5"}}, false, {}, "nonce"},
      // A snake-case key is another key: required refused, optional absent.
      {"set_user_context", json{{"user_id", "u1"}}, true, json("none"), ""},
      {"set_user_context", json{{"userId", "u1"}}, true, json("u1"), ""},
      // Framework keys in the payload are ignored.
      {"start_recording", json{{"appHandle", 1}, {"container", 2}}, true, json("started"), ""},
      // A raw payload: fine without page arguments, refused by a command that reads one.
      {"get_system_locale", shell::Bytes{1, 2, 3}, true, json("en-US"), ""},
      {"open_browser", shell::Bytes{1, 2, 3}, false, {}, "url"},
      // A body that throws is still answered.
      {"simulate_webview_death", json::object(), false, {}, "thrown inside the body"},
  };
  for (auto& c : cases) {
    auto r = app_->invoke("main", c.command, c.payload);
    // Stops the whole test at the first wrong outcome, because the checks below read either the
    // value or the error depending on it.
    ASSERT_EQ(r.ok, c.ok) << c.command << " " << r.error << r.value.dump();
    if (c.ok) {
      EXPECT_EQ(r.value, c.value) << c.command;
    } else {
      EXPECT_NE(r.error.find(c.contains), std::string::npos) << r.error;
      // Wrapped in std::string to compare characters and not pointers. The row whose body throws
      // is left out, as its text comes from the exception and need not name the command.
      if (std::string(c.contains) != "thrown inside the body") {  // refusals name the command
        EXPECT_NE(r.error.find(c.command), std::string::npos) << r.error;
      }
    }
  }
}

TEST_F(DispatcherTest, NamesMatchExactlyAndUnbuiltCommandsAreDeclined) {
  for (const char* name : {"Start_recording", "start_recording ", "start", "no_such_command",
                           "stop_recording" /* in the table, no body in this dispatcher */}) {
    auto r = app_->invoke("main", name);
    EXPECT_FALSE(r.ok);
    // Comparing with the complete not-found text means that a listed command without a body, such
    // as stop_recording here, looks to the page just like a name nobody knows.
    EXPECT_EQ(r.error, shell::not_found_text(name));
  }
  // The counter-check: the exact spelling works in the same app, so the refusals above are due to
  // the names.
  EXPECT_TRUE(app_->invoke("main", "start_recording").ok);
}

TEST_F(DispatcherTest, CallingWindowLabelAndEveryWindowMayCall) {
  for (const char* label : {"main", "overlay", "notification", "ask-pellix-panel"}) {
    auto r = app_->invoke(label, "get_current_window_label");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, label);
  }
}

// A row without a body would answer "not found" to the pages at run time; the program's own
// dispatcher must have one for every command of the table.
TEST(ProgramDispatcherTest, EveryCommandOfTheTableHasABody) {
  // Only the presence of a body is asked for and none is invoked. The check goes one way: a body
  // that has no row in the table would not show up here.
  auto dispatcher = app_lib::make_dispatcher({});
  for (const auto& spec : app_lib::command_table()) {
    EXPECT_TRUE(dispatcher->has_body(spec.name)) << spec.name;
  }
}

}  // namespace
