// The connections of the development user's account: the calendar (Google or Outlook) and the
// integration registry (a few tools, each with its connection state). Connecting hands out an
// authorisation address on the development web host; opening that address stands for the
// user's consent at the provider and completes the connection at once. A connection started
// from the program ("source": "desktop") ends, for the calendar, on a page that hands the
// browser back to the program through "pellix://calendar-connected".
#include <httplib.h>

#include <array>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <string>

#include "dev_backend/dev_backend.h"

namespace dev_backend {

using json = nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

// How long an authorisation address can be opened.
constexpr auto kFlowLifetime = std::chrono::minutes(10);

// One row of the fixed registry table. The pointers refer to string literals, so rows can be
// copied and kept freely.
struct Entry {
  const char* id;
  const char* name;
  const char* category;
  const char* description;
  bool connected_at_start;
};

// The listing follows this order. An id has to consist of a-z and underscores, because the connect
// path is matched with [a-z_]+: an entry "office365" would be listed, but its connect path would
// not be recognised. The id also names the icon file. Only google_drive starts out connected.
constexpr std::array<Entry, 5> kRegistry{{
    {"slack", "Slack", "communication", "Send meeting notes and action items to Slack channels.",
     false},
    {"hubspot", "HubSpot", "crm", "Log meetings and notes on HubSpot contacts and deals.", false},
    {"salesforce", "Salesforce", "crm", "Attach meeting notes to Salesforce records.", false},
    {"google_drive", "Google Drive", "storage", "Use documents from Google Drive in Ask.", true},
    {"atlassian", "Atlassian", "project_management", "Create Jira issues from action items.",
     false},
}};

// Calendar providers are kept apart from the registry because they have their own connect path and
// at most one of them is connected at a time.
constexpr std::array<std::pair<const char*, const char*>, 2> kCalendars{{
    {"google", "Google Calendar"},
    {"outlook", "Outlook Calendar"},
}};

void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void fail(httplib::Response& res, int status, const std::string& text) {
  reply(res, status, {{"detail", text}});
}

// Makes the one-time key of a flow: 24 random bytes written as 48 hex digits. A byte 0xA7 gives
// "a" from its high half (b >> 4) and "7" from its low half (b & 0xF). Hex digits need no escaping
// in the query string that carries the key.
std::string flow_id() {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 24; ++i) {
    const auto b = rd() & 0xFF;
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

// Also serves as the check of a provider: nullptr means the id is not in kCalendars.
const char* calendar_name(const std::string& provider) {
  for (const auto& [id, name] : kCalendars)
    if (provider == id) return name;
  return nullptr;
}

// The three strings go into the HTML as they are, so they must already be HTML; the desktop page
// relies on this for its link. `head` takes extra elements such as the refresh tag.
std::string page(const std::string& title, const std::string& text, const std::string& head = {}) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title + "</title>" + head +
         "</head><body><h1>" + title + "</h1><p>" + text + "</p></body></html>";
}

}  // namespace

// Held in memory only, so a restart begins again with the connections in kRegistry and no open
// flows. Guarded by mutex_.
struct DevBackend::IntegrationsState {
  struct Flow {
    bool calendar = false;
    std::string target;  // the calendar provider or the registry entry's id
    std::string source;
    Clock::time_point expires_at;
  };
  std::map<std::string, bool> connected;  // registry entry id -> connected
  // A single value, so connecting Outlook after Google replaces Google.
  std::optional<std::string> calendar;    // the connected calendar's provider
  // Keyed by the random id in the authorisation address. An entry leaves when it is opened, or
  // when a later connect request finds it expired.
  std::map<std::string, Flow> flows;

  IntegrationsState() {
    for (const auto& e : kRegistry) connected[e.id] = e.connected_at_start;
  }
};

// Creates the state on first use. The test and the assignment are two steps, so callers hold
// mutex_; otherwise two first requests could each create a state and one would lose its flows.
DevBackend::IntegrationsState& DevBackend::integrations_state() {
  if (!integrations_) integrations_ = std::make_shared<IntegrationsState>();
  return *integrations_;
}

// Takes mutex_ itself. Both keys are written in either case; without a calendar the provider is
// null rather than left out.
void DevBackend::add_calendar_flag(json& user) {
  std::lock_guard lock(mutex_);
  const auto& calendar = integrations_state().calendar;
  user["has_calendar_integration"] = calendar.has_value();
  user["calendar_provider"] = calendar ? json(*calendar) : json(nullptr);
}

// Returns false, with the response untouched, when the path belongs to another handler; true means
// an answer was written, errors included. The session is checked before the method, so a wrong
// method without a session gets 401, not 405.
bool DevBackend::handle_integrations_api(const httplib::Request& req, httplib::Response& res) {
  static const std::regex kConnect(R"(^/api/integration-registry/([a-z_]+)/connect/$)");
  // A reference, not a copy: `match` keeps iterators into this string and is read again further
  // down.
  const auto& p = req.path;
  std::smatch match;
  const bool registry = p == "/api/integration-registry/";
  const bool connect = std::regex_match(p, match, kConnect);
  const bool calendar = p == "/api/calendar/authorize/";
  if (!registry && !connect && !calendar) return false;
  if (!has_session(req, false)) {
    fail(res, 401,
         req.has_header("Authorization") ? "Invalid token."
                                         : "Authentication credentials were not provided.");
    return true;
  }
  const char* method = registry ? "GET" : "POST";
  if (req.method != method) {
    fail(res, 405, "Method \"" + req.method + "\" not allowed.");
    return true;
  }

  if (registry) {
    std::lock_guard lock(mutex_);
    auto& state = integrations_state();
    json results = json::array();
    // Walks the table rather than the map, which would give the entries sorted by id.
    for (const auto& e : kRegistry) {
      results.push_back({{"id", e.id},
                         {"name", e.name},
                         {"category", e.category},
                         {"description", e.description},
                         {"icon", std::string("/icons/integrations/") + e.id + ".svg"},
                         {"status", state.connected[e.id] ? "connected" : "not_connected"}});
    }
    reply(res, 200, {{"results", results}});
    return true;
  }

  // An empty body counts as {}, so it is refused for its missing source below. Parsing without
  // exceptions turns bad JSON into a discarded value.
  const auto body = json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    fail(res, 400, "JSON object expected.");
    return true;
  }
  // value() gives null for a missing key, so one test covers both a missing and a non-string
  // source, and body["source"] is read only when the key exists.
  const auto source =
      body.value("source", json()).is_string() ? body["source"].get<std::string>() : std::string();
  if (source != "desktop" && source != "web") {
    fail(res, 400, "source must be \"desktop\" or \"web\".");
    return true;
  }
  // The lifetime runs on the steady clock, so setting the system time neither extends nor ends it.
  IntegrationsState::Flow flow{calendar, {}, source, Clock::now() + kFlowLifetime};
  if (calendar) {
    flow.target = body.value("provider", json()).is_string() ? body["provider"].get<std::string>()
                                                             : std::string();
    if (!calendar_name(flow.target)) {
      fail(res, 400, "provider must be \"google\" or \"outlook\".");
      return true;
    }
  } else {
    flow.target = match[1];
    bool known = false;
    // The path pattern checks only the shape of the id; a well-formed but unlisted one, such as
    // "notion", ends in 404 here.
    for (const auto& e : kRegistry) known = known || flow.target == e.id;
    if (!known) {
      fail(res, 404, "Not found.");
      return true;
    }
  }
  const std::string id = flow_id();
  {
    std::lock_guard lock(mutex_);
    auto& state = integrations_state();
    // Forget the addresses nobody opened in time.
    std::erase_if(state.flows,
                  [now = Clock::now()](const auto& f) { return now >= f.second.expires_at; });
    // Stored before the reply goes out, so the address works as soon as the client has it. Nothing
    // is connected yet.
    state.flows[id] = flow;
  }
  reply(res, 200,
        {{"authorization_url", options_.web_app_base_url + kDevAuthorizePath + "?flow=" + id},
         {"status", "pending"}});
  return true;
}

// Completes the flow behind an address and returns the HTTP status and HTML page to serve. main()
// hands this to the web host as a callback.
std::pair<int, std::string> DevBackend::open_authorization(const std::string& flow_id) {
  std::unique_lock lock(mutex_);
  auto& state = integrations_state();
  const auto it = state.flows.find(flow_id);
  if (it == state.flows.end() || Clock::now() >= it->second.expires_at) {
    if (it != state.flows.end()) state.flows.erase(it);
    return {404, page("Link expired",
                      "This authorisation link is unknown, expired or was used already. Start "
                      "the connection again in Pellix.")};
  }
  // Copied first, because erasing the entry ends the life of what `it` points to.
  const auto flow = it->second;
  state.flows.erase(it);  // one-time
  if (!flow.calendar) {
    state.connected[flow.target] = true;
    std::string name = flow.target;
    for (const auto& e : kRegistry)
      if (flow.target == e.id) name = e.name;
    return {200, page(name + " connected",
                      name + " is connected to your Pellix account. You can close this tab.")};
  }
  state.calendar = flow.target;
  // Never null here: the provider was checked with calendar_name before the flow was stored.
  const std::string name = calendar_name(flow.target);
  if (flow.source != "desktop")
    return {200, page(name + " connected",
                      name + " is connected to your Pellix account. You can close this tab.")};
  // Started from the program: the browser hands the user back to it.
  return {200, page(name + " connected",
                    name + " is connected. <a href=\"pellix://calendar-connected\">Return to "
                           "Pellix</a>.",
                    "<meta http-equiv=\"refresh\" content=\"0;url=pellix://calendar-connected\">")};
}

}  // namespace dev_backend
