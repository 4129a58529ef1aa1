// The desktop sign-in against the development back end on 127.0.0.1: the whole sequence with
// the browser's approval, the strict reading of scripted answers, and sign-ins cancelled or
// replaced while a status check is under way.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "auth_fixture.h"
#include "dev_backend/dev_backend.h"
#include "services/app_state.h"
#include "support/back_end.h"
#include "testing/eventually.h"

namespace auth_test {
namespace {

using app_lib::StoredAuthData;
using dev_backend::DevBackend;
using dev_backend::ScriptedResponse;
using nlohmann::json;

constexpr const char* kStatusPath = "/api/auth/desktop-status/";
constexpr const char* kRequestPath = "/api/auth/desktop-request/";

class SignInTest : public AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    backend_ = pellix_test::start_back_end(dir_.path() / "backend");
  }
  void TearDown() override {
    app_.reset();
    backend_.reset();
    AuthTest::TearDown();
  }

  AuthApp& start_signed_out() {
    auto hooks = recording_hooks();
    hooks.api_base_url = [url = backend_->base_url()] { return url; };
    return start(std::move(hooks));
  }

  // The browser half: the signed-in user approves the code on the web application's page.
  void approve(const std::string& code) { pellix_test::approve_sign_in(*backend_, code); }

  std::vector<dev_backend::RecordedRequest> requests_to(const std::string& path) {
    std::vector<dev_backend::RecordedRequest> out;
    for (auto& r : backend_->requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  StoredAuthData stored() { return app_->auth().load_auth_data(app_->store()).value(); }

  std::unique_ptr<DevBackend> backend_;
};

TEST_F(SignInTest, BrowserSignInFromRequestToCompletion) {
  auto& app = start_signed_out();
  EXPECT_EQ(app.invoke("check_auth_status").error, "Authentication error: No auth token available");
  EXPECT_TRUE(requests_to(kStatusPath).empty());  // nothing was sent

  auto request = app.invoke("request_desktop_auth");
  ASSERT_TRUE(request.ok) << request.error;
  ASSERT_EQ(request.value.size(), 3u);
  const std::string code = request.value["desktop_auth_token"];
  EXPECT_EQ(request.value["auth_url"],
            backend_->options().web_app_base_url + "/auth/desktop?code=" + code);
  EXPECT_EQ(request.value["expires_in"], 600);
  StoredAuthData pending;
  pending.auth_token = code;
  EXPECT_EQ(stored(), pending);

  auto sent = requests_to(kRequestPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body_size, 0u);
  bool json_type = false;
  for (const auto& [name, value] : sent[0].headers) {
    if (name == "Content-Type") json_type = value == "application/json";
    EXPECT_NE(name, "Authorization");
  }
  EXPECT_TRUE(json_type);

  // Not yet approved: the answer goes to the page, the record stays pending.
  auto waiting = app.invoke("check_auth_status");
  EXPECT_EQ(waiting.value,
            (json{{"status", "pending"}, {"user_token", nullptr}, {"user", nullptr}}));
  EXPECT_EQ(stored(), pending);
  auto status_requests = requests_to(kStatusPath);
  ASSERT_EQ(status_requests.size(), 1u);
  EXPECT_EQ(json::parse(status_requests[0].body), (json{{"desktop_auth_token", code}}));
  EXPECT_EQ(status_requests[0].body, "{\"desktop_auth_token\":\"" + code + "\"}");  // compact

  approve(code);
  auto done = app.invoke("check_auth_status");
  ASSERT_TRUE(done.ok) << done.error;
  EXPECT_EQ(done.value["status"], "completed");
  EXPECT_EQ(done.value["user_token"], backend_->options().dev_token);
  auto record = stored();
  EXPECT_EQ(record.auth_token, code);
  EXPECT_EQ(record.user_token, backend_->options().dev_token);
  EXPECT_EQ(record.user_data, done.value["user"]);
  EXPECT_EQ(app.invoke("is_authenticated").value, json(true));
  EXPECT_EQ(app.invoke("get_stored_auth").value,
            json::array({record.user_token.value(), done.value["user"]}));

  // The code is used up: the back end answers 404 {"status":"expired"}, a result, not an error.
  auto again = app.invoke("check_auth_status");
  EXPECT_EQ(again.value, (json{{"status", "expired"}, {"user_token", nullptr}, {"user", nullptr}}));
  EXPECT_EQ(stored(), record);

  // A new sign-in request replaces the whole record.
  ASSERT_TRUE(app.invoke("request_desktop_auth").ok);
  EXPECT_FALSE(stored().user_token.has_value());
  EXPECT_EQ(app.invoke("is_authenticated").value, json(false));
  EXPECT_TRUE(logged("Desktop auth request successful"));
  EXPECT_TRUE(logged("Authentication completed successfully"));
}

// With the disk full (here: a folder in the file's place) neither step of the sign-in may
// answer success: the program would be signed out again at the next start.
TEST_F(SignInTest, SignInThatCannotBeSavedAnswersTheError) {
  auto& app = start_signed_out();
  auto request = app.invoke("request_desktop_auth");
  ASSERT_TRUE(request.ok) << request.error;
  const std::string code = request.value["desktop_auth_token"];
  const StoredAuthData pending = stored();
  approve(code);
  const auto file = app.auth_file();
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);

  auto done = app.invoke("check_auth_status");
  EXPECT_FALSE(done.ok);
  EXPECT_EQ(done.error.rfind("Authentication error: Failed to save store: ", 0), 0u) << done.error;
  EXPECT_EQ(app.invoke("is_authenticated").value, json(false));
  EXPECT_EQ(stored(), pending);
  EXPECT_FALSE(logged("Authentication completed successfully"));

  auto again = app.invoke("request_desktop_auth");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.error.rfind("Authentication error: Failed to save store: ", 0), 0u)
      << again.error;
  EXPECT_EQ(stored(), pending);
}

struct StatusCase {
  const char* name;
  int http_status;
  const char* body;
  const char* content_type;
  const char* error;  // substring of the page's error text; null: a result
  bool stores;        // the record changes to the completed sign-in
};

TEST_F(SignInTest, StatusAnswersAreReadStrictly) {
  auto& app = start_signed_out();
  const std::vector<StatusCase> cases = {
      {"expired as a 404 body", 404, R"({"status":"expired"})", "application/json", nullptr, false},
      {"capitalised Completed", 200, R"({"status":"Completed","user_token":"u","user":{}})",
       "application/json", nullptr, false},
      {"trailing blank", 200, R"({"status":"completed ","user_token":"u","user":{}})",
       "application/json", nullptr, false},
      {"completed", 200, R"({"status":"completed","user_token":"u","user":{"id":7},"x":1})",
       "application/json", nullptr, true},
      {"array form", 200, R"(["completed","u",{"id":7}])", "application/json", nullptr, true},
      {"duplicate status", 200, R"({"status":"pending","status":"completed","user_token":"u"})",
       "application/json", "duplicate field `status`", false},
      {"HTML", 502, "<html><body>Bad gateway</body></html>", "text/html",
       "Authentication error: error decoding response body: ", false},
      {"empty", 200, "", "application/json", "error decoding response body", false},
      {"trailing text", 200, R"({"status":"pending"} x)", "application/json",
       "error decoding response body", false},
      {"missing status", 200, R"({"user_token":"u"})", "application/json", "missing field `status`",
       false},
      {"status of the wrong type", 200, R"({"status":1})", "application/json",
       "invalid type: integer `1`, expected a string", false},
      {"token of the wrong type", 200, R"({"status":"completed","user_token":5})",
       "application/json", "invalid type: integer `5`, expected a string", false},
      {"array of two", 200, R"(["completed","u"])", "application/json",
       "invalid length 2, expected struct AuthStatus with 3 elements", false},
  };
  StoredAuthData pending;
  pending.auth_token = "code-1";
  pending.autostart_enabled_for_user = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(app.auth().save_auth_data(app.store(), pending).ok());
    backend_->script(kStatusPath, ScriptedResponse::respond(c.http_status, c.body, c.content_type));
    auto answer = app.invoke("check_auth_status");
    if (c.error) {
      ASSERT_FALSE(answer.ok);
      EXPECT_NE(answer.error.find(c.error), std::string::npos) << answer.error;
      EXPECT_EQ(answer.error.rfind("Authentication error: ", 0), 0u);
    } else {
      ASSERT_TRUE(answer.ok) << answer.error;
      EXPECT_EQ(answer.value.size(), 3u);  // always the three members, absent ones as null
    }
    if (c.stores) {
      auto record = stored();
      EXPECT_EQ(record.auth_token, "code-1");
      EXPECT_EQ(record.user_token, "u");
      EXPECT_EQ(record.user_data, (json{{"id", 7}}));
      EXPECT_EQ(record.autostart_enabled_for_user, true);  // kept from before
    } else {
      EXPECT_EQ(stored(), pending);
    }
  }
  EXPECT_TRUE(
      logged("[ERROR] Failed to parse auth status response: error decoding response body: "));
}

TEST_F(SignInTest, CompletedWithoutTokenOrProfileStoresThemAbsent) {
  auto& app = start_signed_out();
  StoredAuthData pending;
  pending.auth_token = "c";
  ASSERT_TRUE(app.auth().save_auth_data(app.store(), pending).ok());
  backend_->script(kStatusPath,
                   ScriptedResponse::respond(200, R"({"status":"completed","user":{"id":1}})"));
  EXPECT_TRUE(app.invoke("check_auth_status").ok);
  EXPECT_FALSE(stored().user_token.has_value());
  EXPECT_EQ(stored().user_data, (json{{"id", 1}}));
  EXPECT_EQ(app.invoke("is_authenticated").value, json(false));

  backend_->script(kStatusPath, ScriptedResponse::respond(
                                    200, R"({"status":"completed","user_token":"u","user":null})"));
  EXPECT_TRUE(app.invoke("check_auth_status").ok);
  EXPECT_EQ(stored().user_token, "u");
  EXPECT_FALSE(stored().user_data.has_value());
}

struct RequestCase {
  const char* name;
  int http_status;
  const char* body;
  const char* error;  // null: accepted
};

TEST_F(SignInTest, RequestAnswersAreReadStrictly) {
  auto& app = start_signed_out();
  const std::vector<RequestCase> cases = {
      {"missing expires_in", 200, R"({"desktop_auth_token":"c","auth_url":"u"})",
       "missing field `expires_in`"},
      {"negative expires_in", 200, R"({"desktop_auth_token":"c","auth_url":"u","expires_in":-1})",
       "invalid value: integer `-1`, expected u32"},
      {"expires_in over u32", 200,
       R"({"desktop_auth_token":"c","auth_url":"u","expires_in":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"fractional expires_in", 200,
       R"({"desktop_auth_token":"c","auth_url":"u","expires_in":1.5})", "expected u32"},
      {"duplicate token", 200,
       R"({"desktop_auth_token":"c","desktop_auth_token":"d","auth_url":"u","expires_in":1})",
       "duplicate field `desktop_auth_token`"},
      {"array of four", 200, R"(["c","u",1,2])",
       "invalid length 4, expected fewer elements in array"},
      {"a string", 200, R"("c")", "expected struct AuthRequest"},
      {"HTML", 200, "<!doctype html><p>hi</p>", "error decoding response body"},
      {"largest expires_in, extra members, error status", 500,
       R"({"desktop_auth_token":"c","auth_url":"u","expires_in":4294967295,"debug":true})",
       nullptr},
      {"array form", 200, R"(["c2","u2",5])", nullptr},
  };
  StoredAuthData before;
  before.user_token = "kept";
  before.user_data = json::object();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(app.auth().save_auth_data(app.store(), before).ok());
    backend_->script(kRequestPath, ScriptedResponse::respond(c.http_status, c.body));
    auto answer = app.invoke("request_desktop_auth");
    if (c.error) {
      ASSERT_FALSE(answer.ok);
      EXPECT_NE(answer.error.find(c.error), std::string::npos) << answer.error;
      EXPECT_EQ(stored(), before);  // untouched
    } else {
      ASSERT_TRUE(answer.ok) << answer.error;
      EXPECT_EQ(answer.value.size(), 3u);  // the extra member is not passed on
      StoredAuthData pending;
      pending.auth_token = answer.value["desktop_auth_token"].get<std::string>();
      EXPECT_EQ(stored(), pending);
    }
  }
  EXPECT_TRUE(
      logged("[ERROR] Failed to parse auth request response: error decoding response body: "));
}

TEST_F(SignInTest, BackEndUnreachable) {
  auto& app = start_signed_out();
  backend_->stop();
  auto answer = app.invoke("request_desktop_auth");
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.error.rfind("Authentication error: ", 0), 0u);
  EXPECT_TRUE(logged("[ERROR] Failed to request desktop auth: "));

  StoredAuthData pending;
  pending.auth_token = "c";
  ASSERT_TRUE(app.auth().save_auth_data(app.store(), pending).ok());
  EXPECT_FALSE(app.invoke("check_auth_status").ok);
  EXPECT_TRUE(logged("[ERROR] Failed to check auth status: "));
  EXPECT_EQ(stored(), pending);
}

// A sign-in the user cancelled (clear_auth) or restarted (request_desktop_auth) while the
// status check was waiting for the back end: the late "completed" must not sign the user in.
TEST_F(SignInTest, CancelledOrRestartedSignInIsNotStoredByALateCompletion) {
  auto& app = start_signed_out();
  for (const std::string interruption : {"clear_auth", "request_desktop_auth"}) {
    SCOPED_TRACE(interruption);
    auto request = app.invoke("request_desktop_auth");
    ASSERT_TRUE(request.ok) << request.error;
    const std::string code = request.value["desktop_auth_token"];
    approve(code);
    backend_->clear_requests();
    // The back end answers the approved code normally, but only once the interruption is done.
    backend_->script(kStatusPath, ScriptedResponse::held());
    auto check = app.app->controller().invoke("main", "check_auth_status");
    ASSERT_TRUE(pellix_test::eventually([&] { return !requests_to(kStatusPath).empty(); }));
    ASSERT_EQ(requests_to(kStatusPath).size(), 1u);

    auto interrupted = app.invoke(interruption);
    ASSERT_TRUE(interrupted.ok) << interrupted.error;
    const StoredAuthData after_interruption = stored();
    backend_->release_hangs();

    ASSERT_EQ(check.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto answer = check.get();
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.value["status"], "completed");  // the page still learns the answer
    EXPECT_EQ(stored(), after_interruption);
    EXPECT_EQ(app.invoke("is_authenticated").value, json(false));
    // And logging in on the strength of that answer does not sign the process in.
    EXPECT_EQ(app.invoke("handle_login_completion").value, json(nullptr));
    EXPECT_FALSE(app.container->app_state->authenticated->load());
  }
  EXPECT_TRUE(logged("Sign-in was cancelled or restarted during the status check"));
}

// A gate the test holds shut: every caller of wait() waits until open().
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
    waiting_ = 0;
  }
  bool waiting(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int waiting_ = 0;
};

class SignOutTest : public SignInTest {
 protected:
  AuthApp& start_gated() {
    auto hooks = recording_hooks();
    hooks.api_base_url = [url = backend_->base_url()] { return url; };
    hooks.before_signed_in_flag = [this] { gate_.wait(); };
    return start(std::move(hooks));
  }
  // The whole browser sign-in, then the pages' completion.
  void sign_in(AuthApp& app) {
    auto request = app.invoke("request_desktop_auth");
    ASSERT_TRUE(request.ok) << request.error;
    approve(request.value["desktop_auth_token"]);
    ASSERT_EQ(app.invoke("check_auth_status").value["status"], "completed");
    ASSERT_EQ(app.invoke("handle_login_completion").value, json(nullptr));
    ASSERT_TRUE(app.container->app_state->authenticated->load());
  }
  Gate gate_;
};

// At sign-out every window re-checks its sign-in while the record is still stored (the pages
// clear it after handle_logout) and calls handle_login_completion. However late those calls
// land, before or after clear_auth, the process stays signed out until a new sign-in completes.
TEST_F(SignOutTest, ASignOutStaysSignedOutWhateverTheReChecksDo) {
  auto& app = start_gated();
  constexpr int kWindows = 3;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    sign_in(app);
    gate_.close();
    std::vector<std::future<shell::InvokeResponse>> rechecks;
    for (int w = 0; w < kWindows; ++w) {
      rechecks.push_back(app.app->controller().invoke("main", "handle_login_completion"));
    }
    ASSERT_TRUE(gate_.waiting(kWindows));
    ASSERT_EQ(app.invoke("handle_logout").value, json(nullptr));
    const bool cleared_first = round % 2 == 0;
    if (cleared_first) {
      ASSERT_TRUE(app.invoke("clear_auth").ok);
    }
    gate_.open();
    for (auto& r : rechecks) {
      ASSERT_EQ(r.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      EXPECT_EQ(r.get().value, json(nullptr));
    }
    EXPECT_FALSE(app.container->app_state->authenticated->load());
    // A completion that comes after everything, the record still there or not.
    EXPECT_EQ(app.invoke("handle_login_completion").value, json(nullptr));
    EXPECT_FALSE(app.container->app_state->authenticated->load());
    if (!cleared_first) {
      ASSERT_TRUE(app.invoke("clear_auth").ok);
    }
    EXPECT_FALSE(app.container->app_state->authenticated->load());
  }
  EXPECT_TRUE(logged("a sign-out came since - login completion ignored"));
  // A new sign-in signs the process in again.
  sign_in(app);
}

// The start at login is switched on by a user's first sign-in only: one who switched it off
// and signs in again after a sign-out keeps it off; another user's first sign-in switches it on.
TEST_F(SignOutTest, AutostartIsSwitchedOnOncePerUserAcrossSignIns) {
  auto& app = start_gated();
  const fs::path entry = dir_.path() / "config" / "autostart" / "Pellix.desktop";
  sign_in(app);
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_TRUE(logged("First successful login detected - enabling autostart"));

  fs::remove(entry);  // the user switched it off
  for (int again = 0; again < 2; ++again) {
    ASSERT_EQ(app.invoke("handle_logout").value, json(nullptr));
    ASSERT_TRUE(app.invoke("clear_auth").ok);
    // Signed out, the file keeps only a digest of the user, nothing of the profile.
    const json file = json::parse(read_text(app.auth_file()));
    EXPECT_FALSE(file.contains("auth_data"));
    ASSERT_EQ(file.at("autostart_users").size(), 1u) << file.dump();
    EXPECT_EQ(file["autostart_users"][0].get<std::string>().size(), 16u);
    forget_log();
    sign_in(app);
    EXPECT_FALSE(fs::exists(entry)) << again;
    EXPECT_TRUE(logged("Autostart already enabled for this user - skipping")) << log_text();
    EXPECT_FALSE(logged("First successful login detected"));
  }

  // Another user, on this computer for the first time.
  ASSERT_EQ(app.invoke("handle_logout").value, json(nullptr));
  ASSERT_TRUE(app.invoke("clear_auth").ok);
  auto request = app.invoke("request_desktop_auth");
  ASSERT_TRUE(request.ok);
  backend_->script(kStatusPath,
                   ScriptedResponse::respond(
                       200, R"({"status":"completed","user_token":"t2","user":{"id":2}})"));
  ASSERT_EQ(app.invoke("check_auth_status").value["status"], "completed");
  forget_log();
  ASSERT_EQ(app.invoke("handle_login_completion").value, json(nullptr));
  EXPECT_TRUE(logged("First successful login detected - enabling autostart")) << log_text();
  EXPECT_TRUE(fs::exists(entry));
}

}  // namespace
}  // namespace auth_test
