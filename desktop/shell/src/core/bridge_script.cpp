// The page side of the bridge, injected at document start into pages of the own origin.
//
// It defines two frozen globals, named after the application's bridge name (PageNames):
// @INTERNALS@ (invoke, callbacks, the event dispatcher) and @METADATA@ (the window label). It
// captures the message channel (the script message handler of the bridge's name) before any
// page script runs. Invokes travel as one JSON text {cmd, key, payload | bytes (base64),
// headers} (key: the window's main-frame key, which the GTK backend writes over its marker);
// the native side answers with the JSON text {ok, value | error}. Several invokes may travel in
// one message, the JSON array of theirs, answered by the array of their answers in order.
// Events arrive through @INTERNALS@.dispatch({event, id, handler, payload}). Elements carrying
// the drag-region attribute move a frameless window.
#include <string>
#include <string_view>
#include <utility>

#include "app_core.h"

namespace shell::detail {

namespace {

constexpr const char* kBridgeTemplate = R"JS((function () {
  "use strict";
  if (window.@INTERNALS@) return;
  if (location.protocol !== @PROTOCOL@ || location.host !== "localhost") return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers[@CHANNEL@];
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var frameKey = "@FRAME_KEY@";
  var callbacks = new Map();
  var nextCallback = 1;
  function toBase64(bytes) {
    var text = "";
    for (var i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }
  // The message of a command without arguments or headers is the same text every time (a poll
  // asks the same question every second): it is made once per command.
  var bareTexts = new Map();
  function isEmpty(object) {
    for (var k in object) if (Object.prototype.hasOwnProperty.call(object, k)) return false;
    return true;
  }
  function answerOf(reply) {
    var answer = JSON.parse(reply);
    if (answer.ok) return answer.value;
    throw answer.error;
  }
  function failureOf(e) { throw (e && e.message) ? e.message : String(e); }
  function isBare(payload, options) {
    var headers = options && options.headers;
    return (payload === undefined || (payload !== null && typeof payload === "object" &&
      Object.getPrototypeOf(payload) === Object.prototype && isEmpty(payload))) &&
      (!headers || isEmpty(headers));
  }
  // The message text of one invoke; throws the text a failed serialisation rejects with.
  function messageText(cmd, payload, options) {
    var bare = isBare(payload, options);
    var text = bare ? bareTexts.get(cmd) : undefined;
    if (text !== undefined) return text;
    var headers = options && options.headers;
    var message = { cmd: cmd, key: frameKey, headers: headers || {} };
    if (payload instanceof ArrayBuffer) payload = new Uint8Array(payload);
    if (payload instanceof Uint8Array) message.bytes = toBase64(payload);
    else message.payload = payload === undefined ? {} : payload;
    try { text = JSON.stringify(message); } catch (e) { throw String(e); }
    if (bare) bareTexts.set(cmd, text);
    return text;
  }
  function invoke(cmd, payload, options) {
    var text;
    try { text = messageText(String(cmd), payload, options); } catch (e) { return Promise.reject(e); }
    return post(text).then(answerOf, failureOf);
  }
  // Several invokes in one message: the array of their texts, answered by the array of their
  // answers in the same order once the last is in. Resolves with the values; rejects with the
  // first error in order (or the refusal of the whole message). A frozen list of commands
  // without arguments (a poll's) is the same text every time: it is made once per list.
  var bareLists = new WeakMap();
  function answersOf(reply) {
    var answers = JSON.parse(reply);
    if (!Array.isArray(answers)) return [answerOf(reply)];
    var values = new Array(answers.length);
    for (var i = 0; i < answers.length; i++) {
      if (!answers[i].ok) throw answers[i].error;
      values[i] = answers[i].value;
    }
    return values;
  }
  function invokeAll(calls) {
    var text = bareLists.get(calls);
    if (text === undefined) {
      var texts = [];
      var bare = Object.isFrozen(calls);
      try {
        for (var i = 0; i < calls.length; i++) {
          var call = calls[i];
          bare = bare && Object.isFrozen(call) && isBare(call.payload, call.options);
          texts.push(messageText(String(call.cmd), call.payload, call.options));
        }
      } catch (e) { return Promise.reject(e); }
      if (texts.length === 0) return Promise.resolve([]);
      text = "[" + texts.join(",") + "]";
      if (bare) bareLists.set(calls, text);
    }
    return post(text).then(answersOf, failureOf);
  }
  function transformCallback(fn, once) {
    var id = nextCallback++;
    callbacks.set(id, once ? function (x) { callbacks.delete(id); fn(x); } : fn);
    return id;
  }
  function unregisterCallback(id) { callbacks.delete(id); }
  function dispatch(delivery) {
    var fn = callbacks.get(delivery.handler);
    if (!fn) return;
    try { fn({ event: delivery.event, id: delivery.id, payload: delivery.payload }); }
    catch (e) { console.error(e); }
  }
  // Drag regions: a primary-button press on an element that itself carries the drag-region
  // attribute moves the window; a double click maximizes or restores it.
  document.addEventListener("mousedown", function (e) {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.hasAttribute(@DRAG_REGION@)) return;
    e.preventDefault();
    var cmd = e.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging";
    invoke(cmd, {}).catch(function () {});
  }, true);
  Object.defineProperty(window, @INTERNALS_NAME@, {
    value: Object.freeze({
      invoke: invoke, invokeAll: invokeAll, transformCallback: transformCallback,
      unregisterCallback: unregisterCallback, dispatch: dispatch
    })
  });
  Object.defineProperty(window, @METADATA_NAME@, {
    value: Object.freeze({ currentWindow: Object.freeze({ label: @LABEL@ }) })
  });
})();
)JS";

constexpr const char* kOpaqueWindowTemplate = R"JS((function () {
  "use strict";
  if (location.protocol !== @PROTOCOL@ || location.host !== "localhost") return;
  document.documentElement.setAttribute(@OPAQUE_WINDOW@, "");
})();
)JS";

}  // namespace

std::string opaque_window_script(const PageNames& names) {
  std::string script = kOpaqueWindowTemplate;
  script = fill_marker(std::move(script), "@PROTOCOL@", to_page_json(names.scheme + ":"));
  return fill_marker(std::move(script), "@OPAQUE_WINDOW@",
                     to_page_json(names.opaque_window_attribute()));
}

std::string bridge_script(const std::string& label, const PageNames& names) {
  std::string script = kBridgeTemplate;
  // Names that stand in the script bare are identifiers by the checks of Builder::build; every
  // other value goes in as a JSON string.
  const std::pair<std::string, std::string> fills[] = {
      {"@PROTOCOL@", to_page_json(names.scheme + ":")},
      {"@CHANNEL@", to_page_json(names.bridge)},
      {"@DRAG_REGION@", to_page_json(names.drag_region_attribute())},
      {"@INTERNALS_NAME@", to_page_json(names.internals_global())},
      {"@METADATA_NAME@", to_page_json(names.metadata_global())},
      {std::string(kInternalsMarker), names.internals_global()},
      {"@LABEL@", to_page_json(label)},  // last: nothing fills markers inside it
  };
  for (const auto& [marker, value] : fills) script = fill_marker(std::move(script), marker, value);
  return script;
}

std::string fill_marker(std::string script, std::string_view marker, const std::string& value) {
  for (auto at = script.find(marker); at != std::string::npos;
       at = script.find(marker, at + value.size())) {
    script.replace(at, marker.size(), value);
  }
  return script;
}

std::string to_page_json(const nlohmann::json& value) {
  // ASCII only: the text is a valid JavaScript expression whatever the strings hold.
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string to_page_json_in_order(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json page_answer(const InvokeResponse& response) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ok"] = response.ok;
  if (!response.ok) {
    out["error"] = response.error;
  } else if (response.ordered) {
    out["value"] = *response.ordered;
  } else {
    out["value"] = response.value;
  }
  return out;
}

}  // namespace shell::detail
