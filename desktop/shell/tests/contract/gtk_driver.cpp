// The contract on real WebKitGTK windows: the test page's script invokes through the bridge and
// records its events; the driver calls into it and reads the results back.
#include <glib.h>

#include <chrono>

#include "contract.h"
#include "shell/gtk.h"
#include "testing/eventually.h"

namespace contract_test {
namespace {

// Each script leaves a mark by which the test sees whether it ran. The hash covers the exact text,
// so it must stand between its script tags without added spaces or line breaks.
constexpr const char* kHashedScript = "window.__hashed_ran = true;";
constexpr const char* kUnhashedScript = "window.__unhashed_ran = true;";

// Builds the source expression a Content-Security-Policy expects for an inline script: the SHA-256
// digest in base64 after "sha256-", within single quotes that belong to the syntax.
std::string script_hash(const std::string& text) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(text.data()),
                    static_cast<gssize>(text.size()));
  guint8 digest[32];
  // Goes in as the size of the buffer and comes back as the number of bytes written, which is 32
  // for SHA-256.
  gsize length = sizeof digest;
  g_checksum_get_digest(checksum, digest, &length);
  g_checksum_free(checksum);
  gchar* encoded = g_base64_encode(digest, length);
  std::string out = std::string("'sha256-") + encoded + "'";
  // The encoded text is allocated by GLib and belongs to the caller; out already holds a copy.
  g_free(encoded);
  return out;
}

// Offers the same __test.invoke as the ordinary page, so the driver's invoke() works on it
// unchanged, but posts straight to the message channel with empty headers. The foreign flag lets
// load_foreign() tell it from the page it replaces.
constexpr const char* kForeignPage = R"HTML(<!doctype html><html><head><script>
window.__test = {
  foreign: true,
  received: [],
  invoke: function (cmd, payload) {
    var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.demo;
    if (!h) return Promise.resolve({ ok: false, error: "no channel" });
    return h.postMessage(JSON.stringify({ cmd: cmd, payload: payload, headers: {} })).then(
      function (reply) {
        var a = JSON.parse(reply);
        return a.ok ? { ok: true, value: a.value } : { ok: false, error: a.error };
      },
      function (e) { return { ok: false, error: String(e) }; });
  }
};
</script></head><body>elsewhere</body></html>)HTML";

// Each operation goes through call(), which runs a function body in the page and waits for its
// JSON result. Those that invoke then unwrap the page's ok/value/error object with to_response().
class GtkDriver final : public PageDriver {
 public:
  std::optional<std::string> skip_reason() const override {
    if (!shell::gtk::display_available()) return "no X display (run through scripts/test)";
    return std::nullopt;
  }
  bool has_script_engine() const override { return true; }
  void attach(shell::Builder& builder) override { builder.backend(shell::gtk::make_backend()); }

  shell::AssetResponse asset(const shell::AssetRequest& request) override {
    if (request.path != "/csp.html") return PageDriver::asset(request);
    shell::AssetResponse response;
    std::string body = std::string("<!doctype html><html><head><meta charset=\"utf-8\">") +
                       "<script src=\"/test.js\"></script>" + "<script>" + kHashedScript +
                       "</script><script>" + kUnhashedScript +
                       "</script></head><body></body></html>";
    response.body.assign(body.begin(), body.end());
    // Lists the hash of the first script only, so the engine must run that one and block the
    // second.
    response.headers.emplace_back(
        "Content-Security-Policy",
        "default-src 'self'; script-src 'self' " + script_hash(kHashedScript));
    return response;
  }

  bool wait_ready(const std::string& label) override {
    // Asks every 50 ms for up to 30 seconds. A call that fails while the page is still loading
    // counts as not ready and is simply repeated.
    return pellix_test::eventually(
        [&] {
          auto ready = call(label,
                            "return !!(window.__test && window.__DEMO_INTERNALS__) && "
                            "document.readyState === 'complete';",
                            {});
          return ready.ok() && ready.value() == true;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(50));
  }

  shell::InvokeResponse invoke(const std::string& label, const std::string& command,
                               const nlohmann::json& payload) override {
    // Command and payload travel as arguments and are not pasted into the script, so quotes in
    // them need no escaping.
    return to_response(call(label, "return await window.__test.invoke(args.cmd, args.payload);",
                            {{"cmd", command}, {"payload", payload}}));
  }
  shell::InvokeResponse listen(const std::string& label, const std::string& event) override {
    return to_response(
        call(label, "return await window.__test.listen(args.event);", {{"event", event}}));
  }
  std::vector<nlohmann::json> received(const std::string& label,
                                       const std::string& event) override {
    auto all = call(label, "return window.__test ? window.__test.received : [];", {});
    std::vector<nlohmann::json> out;
    // A failed call gives an empty list, which a polling caller such as wait_received() takes as
    // nothing received yet.
    if (!all.ok() || !all.value().is_array()) return out;
    for (const auto& item : all.value()) {
      if (item.value("event", "") == event)
        out.push_back(item.contains("payload") ? item["payload"] : nullptr);
    }
    return out;
  }
  void follow_link(const std::string& label, const std::string& url) override {
    // Script run through the web view's own API counts as a user gesture, like a click.
    auto clicked = call(label,
                        "const a = document.createElement('a'); a.href = args.url;"
                        "document.body.appendChild(a); a.click(); return true;",
                        {{"url", url}});
    // ASSERT leaves only this function; the test is marked as failed, but its body goes on.
    ASSERT_TRUE(clicked.ok()) << clicked.error();
  }
  void load_foreign(const std::string& label) override {
    ASSERT_TRUE(
        shell::gtk::load_foreign_html(*app_, label, kForeignPage, "http://127.0.0.1:9/").ok());
    // The wait looks for the foreign flag because the old page may still answer for a while, and
    // it has a __test object too.
    const bool loaded = pellix_test::eventually(
        [&] {
          auto foreign = call(label,
                              "return !!(window.__test && window.__test.foreign) && "
                              "document.readyState === 'complete';",
                              {});
          return foreign.ok() && foreign.value() == true;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(50));
    if (!loaded) ADD_FAILURE() << "the foreign page did not load";
  }
  nlohmann::json page_value(const std::string& label, const std::string& expression) override {
    // The parentheses mean that only an expression fits here, not a statement. A failure comes
    // back as a string, so the caller's comparison prints the reason.
    auto value = call(label, "return (" + expression + ");", {});
    return value.ok() ? value.value() : nlohmann::json("error: " + value.error());
  }

 private:
  // Blocks for up to 30 seconds, so it belongs on the worker: on the thread that runs the event
  // loop it would hold up the very page it waits for.
  base::Result<nlohmann::json, std::string> call(const std::string& label, const std::string& body,
                                                 const nlohmann::json& args) {
    // Callers without arguments pass {}, which makes a null json; the page function is given an
    // empty object in its place.
    auto future = shell::gtk::call_page_function(*app_, label, body,
                                                 args.is_null() ? nlohmann::json::object() : args);
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      return base::Err(std::string("no answer from the page"));
    }
    return future.get();
  }
  // The "driver: " prefix tells a failed call into the page from a refusal by the shell, whose
  // text is passed on unchanged for the tests to compare.
  static shell::InvokeResponse to_response(
      const base::Result<nlohmann::json, std::string>& result) {
    if (!result.ok()) return shell::InvokeResponse::rejected("driver: " + result.error());
    const auto& envelope = result.value();
    if (!envelope.is_object()) return shell::InvokeResponse::rejected("driver: no envelope");
    if (envelope.value("ok", false))
      return shell::InvokeResponse::resolved(envelope.value("value", nlohmann::json()));
    return shell::InvokeResponse::rejected(envelope.value("error", ""));
  }
};

}  // namespace

BackendCase gtk_backend_case() {
  // SetUp calls the function for each test, so no driver carries state over from one test to the
  // next.
  return BackendCase{"Gtk", [] { return std::unique_ptr<PageDriver>(new GtkDriver); }};
}

// case_name makes the backend's name the suffix of each test, so a run can be filtered by "Gtk".
INSTANTIATE_TEST_SUITE_P(Backends, ShellContract, ::testing::Values(gtk_backend_case()), case_name);

}  // namespace contract_test
