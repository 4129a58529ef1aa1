/*
 * Supplies the page that the windows load by default: a script that wraps the bridge for the
 * driver, and the HTML that pulls it in.
 */
#include "driver.h"

namespace contract_test {

// Here invoke() never rejects: success and failure both become an object with an ok field. An
// undefined value is turned into null because JSON would drop the field.
const char* const kTestPageScript = R"JS(
window.__test = {
  received: [],
  invoke: function (cmd, payload) {
    return window.__DEMO_INTERNALS__.invoke(cmd, payload).then(
      function (value) { return { ok: true, value: value === undefined ? null : value }; },
      function (error) { return { ok: false, error: String(error) }; });
  },
  listen: function (event) {
    var received = this.received;
    var handler = window.__DEMO_INTERNALS__.transformCallback(function (e) {
      received.push({ event: e.event, payload: e.payload });
    });
    return this.invoke("plugin:event|listen",
                       { event: event, target: { kind: "Any" }, handler: handler });
  }
};
)JS";

shell::AssetResponse PageDriver::asset(const shell::AssetRequest& request) {
  shell::AssetResponse response;
  std::string body;
  if (request.path == "/test.js") {
    body = kTestPageScript;
    response.mime_type = "text/javascript";
  } else {
    body =
        "<!doctype html><html><head><meta charset=\"utf-8\"><script src=\"/test.js\"></script>"
        "</head><body>test page</body></html>";
    response.mime_type = "text/html";
    // This policy blocks inline scripts, which is why the page loads its script from /test.js.
    response.headers.emplace_back("Content-Security-Policy",
                                  "default-src 'self'; script-src 'self'");
  }
  response.body.assign(body.begin(), body.end());
  return response;
}

}  // namespace contract_test
