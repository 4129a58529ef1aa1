/*
 * Keeps the sign-in record under one key of a key-value store and runs the two requests that fill
 * it. request_desktop_auth stores a code, and check_auth_status sends that code and stores the
 * user token and profile once the server answers "completed". Server answers and the stored record
 * pass through one strict reader, read_record. Changes to the record happen under record_mutex_,
 * which is not held during the HTTP calls; generation_ shows afterwards whether the record was
 * cleared or requested anew. signed_out_ blocks set_signed_in and may_monitor until a sign-in has
 * been stored.
 */
#include "services/auth_service.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <set>
#include <span>

#include "base/json.h"
#include "base/log.h"

namespace app_lib {
namespace {

using nlohmann::json;

// ---------------------------------------------------------------------------------------------
// A strict record reader: the messages follow the usual shape of a typed JSON reader
// ("missing field `x`", "invalid type: string \"a\", expected a boolean").

enum class FieldType { text, u32, boolean, any };

// The position of a spec in its table is also the index of its value in the result of read_record
// and its place in the array form. Reordering a table means changing the f[0], f[1] accesses that
// read it.
struct FieldSpec {
  std::string_view name;
  FieldType type;
  bool required;
};

std::string_view expected_of(FieldType type) {
  switch (type) {
    case FieldType::text:
      return "a string";
    case FieldType::u32:
      return "u32";
    case FieldType::boolean:
      return "a boolean";
    case FieldType::any:
      return "any valid JSON value";
  }
  // Reached only by a value outside the enum; the switch has no default, so the compiler can warn
  // about a missing case.
  return "a value";
}

// Checks one present value against its field's type; none when it fits.
std::optional<std::string> type_error(const json& v, FieldType type) {
  switch (type) {
    case FieldType::any:
      return std::nullopt;
    case FieldType::text:
      if (v.is_string()) return std::nullopt;
      break;
    case FieldType::boolean:
      if (v.is_boolean()) return std::nullopt;
      break;
    case FieldType::u32:
      // The parser holds non-negative integers as unsigned and negative ones as signed. So
      // 4294967296 fails the range check and -1 the next test, both as "invalid value", while 1.5
      // falls through to "invalid type".
      if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
          return std::nullopt;
        return fmt::format("invalid value: {}, expected u32", base::describe_json_value(v));
      }
      if (v.is_number_integer())
        return fmt::format("invalid value: {}, expected u32", base::describe_json_value(v));
      break;
  }
  return fmt::format("invalid type: {}, expected {}", base::describe_json_value(v),
                     expected_of(type));
}

// Reads the fields of one record from an object or an array. An optional field that is missing
// or null comes back as none; a required one must be there (JSON null fails its type check).
// `duplicate` names a top-level member the document held twice, when the caller parsed text.
base::Result<std::vector<std::optional<json>>, std::string> read_record(
    const json& value, std::string_view record, std::span<const FieldSpec> fields,
    const std::set<std::string, std::less<>>& duplicates = {}) {
  // One entry per field, in table order; an entry left empty means missing, or null for an
  // optional field.
  std::vector<std::optional<json>> out(fields.size());
  // Shared by the object and the array form, so both treat null and wrong types alike.
  auto take = [&](std::size_t i, const json& v) -> std::optional<std::string> {
    if (v.is_null() && !fields[i].required) return std::nullopt;
    if (auto e = type_error(v, fields[i].type)) return e;
    out[i] = v;
    return std::nullopt;
  };

  if (value.is_object()) {
    // Only fields of the record are looked up, so a repeated member that the record does not know
    // is ignored, as are other unknown members.
    for (const auto& f : fields) {
      if (duplicates.count(f.name)) return base::Err(fmt::format("duplicate field `{}`", f.name));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto it = value.find(fields[i].name);
      if (it == value.end()) {
        if (fields[i].required) return base::Err(fmt::format("missing field `{}`", fields[i].name));
        continue;
      }
      if (auto e = take(i, *it)) return base::Err(*e);
    }
    return out;
  }
  if (value.is_array()) {
    // Too few elements fail before anything is read: three elements for StoredAuthData report
    // length 3 against 4. Too many are reported only after the known ones were checked, so a wrong
    // type among those is named first.
    if (value.size() < fields.size()) {
      return base::Err(fmt::format("invalid length {}, expected struct {} with {} elements",
                                   value.size(), record, fields.size()));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (auto e = take(i, value[i])) return base::Err(*e);
    }
    if (value.size() > fields.size()) {
      return base::Err(
          fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
    return out;
  }
  return base::Err(fmt::format("invalid type: {}, expected struct {}",
                               base::describe_json_value(value), record));
}

// Parses a whole body as one JSON document and reads its record; the top-level members that
// occur twice are collected while parsing (the library itself would keep the last silently).
base::Result<std::vector<std::optional<json>>, std::string> parse_record(
    std::string_view body, std::string_view record, std::span<const FieldSpec> fields) {
  std::set<std::string, std::less<>> seen;
  std::set<std::string, std::less<>> duplicates;
  bool top_is_object = false;
  json parsed;
  // Measured on the raw text, so a document that is too deep is refused before a value is built
  // from it.
  if (base::json_depth(body) > base::kMaxJsonDepth) {
    return base::Err(fmt::format("document nested deeper than {} levels", base::kMaxJsonDepth));
  }
  try {
    parsed = json::parse(
        body,
        [&](int depth, json::parse_event_t event, json& v) {
          if (depth == 0 && event == json::parse_event_t::object_start) top_is_object = true;
          // Keys of the outermost object arrive at depth 1. In {"a":1,"b":{"a":2}} the inner "a"
          // comes at depth 2 and is no duplicate.
          if (top_is_object && depth == 1 && event == json::parse_event_t::key) {
            auto key = v.get<std::string>();
            // The insertion fails when the key was seen before, and that is what marks it as a
            // duplicate.
            if (!seen.insert(key).second) duplicates.insert(std::move(key));
          }
          // Returning true keeps the value; false would drop it from the parsed document.
          return true;
        },
        /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const json::exception& e) {
    return base::Err(std::string(e.what()));
  }
  return read_record(parsed, record, fields, duplicates);
}

// With all fields optional, an empty object is a valid record that holds nothing.
constexpr std::array<FieldSpec, 4> kStoredFields{{
    {"auth_token", FieldType::text, false},
    {"user_token", FieldType::text, false},
    {"user_data", FieldType::any, false},
    {"autostart_enabled_for_user", FieldType::boolean, false},
}};
constexpr std::array<FieldSpec, 3> kRequestFields{{
    {"desktop_auth_token", FieldType::text, true},
    {"auth_url", FieldType::text, true},
    {"expires_in", FieldType::u32, true},
}};
// The profile may have any shape here and is passed on as received; user_digest does its own
// checks on it.
constexpr std::array<FieldSpec, 3> kStatusFields{{
    {"status", FieldType::text, true},
    {"user_token", FieldType::text, false},
    {"user", FieldType::any, false},
}};

// Expects a value that read_record accepted as text; get would throw for another type.
std::optional<std::string> opt_text(const std::optional<json>& v) {
  if (!v) return std::nullopt;
  return v->get<std::string>();
}

// None is written as null, and read_record turns null back into none for an optional field, so a
// stored record reads back the same.
json opt_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json opt_json(const std::optional<json>& v) { return v ? *v : json(nullptr); }
json opt_json(const std::optional<bool>& v) { return v ? json(*v) : json(nullptr); }

// The text the client reports for a body that is not the expected record.
std::string decode_failure(const std::string& reason) {
  return "error decoding response body: " + reason;
}

platform::HttpRequest post_json(std::string url, std::string body) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  // kAuthRequestTimeout is converted to the milliseconds that the request holds.
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kAuthRequestTimeout);
  return request;
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// JSON forms

json to_json(const StoredAuthData& r) {
  return json{{"auth_token", opt_json(r.auth_token)},
              {"user_token", opt_json(r.user_token)},
              {"user_data", opt_json(r.user_data)},
              {"autostart_enabled_for_user", opt_json(r.autostart_enabled_for_user)}};
}

json to_json(const AuthRequest& r) {
  return json{{"desktop_auth_token", r.desktop_auth_token},
              {"auth_url", r.auth_url},
              {"expires_in", r.expires_in}};
}

json to_json(const AuthStatus& s) {
  return json{
      {"status", s.status}, {"user_token", opt_json(s.user_token)}, {"user", opt_json(s.user)}};
}

base::Result<StoredAuthData, std::string> stored_auth_data_from_json(const json& value) {
  auto fields = read_record(value, "StoredAuthData", kStoredFields);
  if (!fields.ok()) return base::Err(std::move(fields).error());
  auto& f = fields.value();
  StoredAuthData r;
  r.auth_token = opt_text(f[0]);
  r.user_token = opt_text(f[1]);
  r.user_data = f[2];
  if (f[3]) r.autostart_enabled_for_user = f[3]->get<bool>();
  return r;
}

base::Result<AuthRequest, std::string> parse_auth_request(std::string_view body) {
  auto fields = parse_record(body, "AuthRequest", kRequestFields);
  if (!fields.ok()) return base::Err(std::move(fields).error());
  auto& f = fields.value();
  // The u32 check has already bounded the number, so the narrowing cast loses nothing.
  return AuthRequest{f[0]->get<std::string>(), f[1]->get<std::string>(),
                     static_cast<std::uint32_t>(f[2]->get<std::uint64_t>())};
}

base::Result<AuthStatus, std::string> parse_auth_status(std::string_view body) {
  auto fields = parse_record(body, "AuthStatus", kStatusFields);
  if (!fields.ok()) return base::Err(std::move(fields).error());
  auto& f = fields.value();
  return AuthStatus{f[0]->get<std::string>(), opt_text(f[1]), f[2]};
}

// -----------------------------------------------------------------------------------------------
// The store

namespace {

// Opens the record's store; an opener's failure is reported as the sign-in's own error.
base::Result<std::shared_ptr<KeyValueStore>, AppError> open_auth_store(const StoreOpener& open) {
  auto opened = open();
  if (!opened.ok()) {
    return base::Err(AppError::authentication("Failed to get store: " + opened.error()));
  }
  return std::move(opened).value();
}

}  // namespace

// A store without the record gives an empty record, not an error, so callers can tell "nothing
// stored" from "cannot be read". It takes no lock itself, which lets methods that hold
// record_mutex_ call it.
base::Result<StoredAuthData, AppError> AuthService::load_auth_data(const StoreOpener& open) const {
  auto store = open_auth_store(open);
  if (!store.ok()) return base::Err(std::move(store).error());
  auto value = store.value()->get(kAuthDataKey);
  if (!value) return StoredAuthData{};
  auto record = stored_auth_data_from_json(*value);
  if (!record.ok()) {
    return base::Err(
        AppError::authentication("Failed to deserialize auth data: " + record.error()));
  }
  return std::move(record).value();
}

namespace {

// Puts back the record a failed save replaced or removed.
void restore(KeyValueStore& store, std::optional<json> previous) {
  // Without a previous record the key must be removed, or the rejected one would stay readable in
  // the store. This changes the store's contents only and does not try to save again.
  if (previous) {
    store.set(kAuthDataKey, std::move(*previous));
  } else {
    store.remove(kAuthDataKey);
  }
}

}  // namespace

// The callers here hold record_mutex_, because another writer between the get and a restore would
// have its record overwritten by the old one.
base::Status<AppError> AuthService::save_record(const StoreOpener& open,
                                                const StoredAuthData& record) {
  auto store = open_auth_store(open);
  if (!store.ok()) return base::Err(std::move(store).error());
  // Turning the record into JSON cannot fail here: every field is a string, a boolean or an
  // already valid JSON value ("Failed to serialize auth data" has no cause to report).
  // A record that cannot be written is not kept in memory either: what the pages are told and
  // what the next start reads stay the same.
  auto previous = store.value()->get(kAuthDataKey);
  store.value()->set(kAuthDataKey, to_json(record));
  if (auto saved = store.value()->save(); !saved.ok()) {
    restore(*store.value(), std::move(previous));
    return base::Err(AppError::authentication("Failed to save store: " + saved.error()));
  }
  return base::ok();
}

base::Status<AppError> AuthService::save_auth_data(const StoreOpener& open,
                                                   const StoredAuthData& record) {
  base::MutexLock lock(record_mutex_);
  return save_record(open, record);
}

bool AuthService::is_authenticated(const StoreOpener& open) const {
  auto record = load_auth_data(open);
  // Both parts are needed: after request_desktop_auth the record holds only the code, which does
  // not count as signed in. A record that cannot be read counts as not signed in too.
  return record.ok() && record->user_token.has_value() && record->user_data.has_value();
}

bool AuthService::has_autostart_been_enabled_for_user(const StoreOpener& open) const {
  auto record = load_auth_data(open);
  // A mark that was not stored and a record that cannot be read both answer false.
  return record.ok() && record->autostart_enabled_for_user.value_or(false);
}

std::optional<std::pair<std::string, json>> AuthService::get_stored_auth(
    const StoreOpener& open) const {
  base::log::info(kAuthServiceTarget, "Getting stored authentication data...");
  auto record = load_auth_data(open);
  if (!record.ok()) {
    base::log::error(kAuthServiceTarget, "Failed to load stored auth data: {}",
                     record.error().to_string());
    return std::nullopt;
  }
  // A sign-in still waiting for its answer gives none without an error in the log, unlike a record
  // that failed to load.
  if (!record->user_token || !record->user_data) return std::nullopt;
  return std::make_pair(*record->user_token, *record->user_data);
}

base::Status<AppError> AuthService::clear_auth(const StoreOpener& open) {
  base::MutexLock lock(record_mutex_);
  auto store = open_auth_store(open);
  if (!store.ok()) return base::Err(std::move(store).error());
  // Raised before the save, so a status check under way will not store its sign-in even if this
  // save fails.
  ++generation_;
  auto previous = store.value()->get(kAuthDataKey);
  // Only the record goes; the list under kAutostartUsersKey stays, so a user who signs in again is
  // still recognised.
  store.value()->remove(kAuthDataKey);
  if (auto saved = store.value()->save(); !saved.ok()) {
    restore(*store.value(), std::move(previous));
    return base::Err(
        AppError::authentication("Failed to save store after clear: " + saved.error()));
  }
  return base::ok();
}

namespace {

// The digest that stands for the user of `user_data` in kAutostartUsersKey: FNV-1a (64 bits) of
// "id:" and the profile's id, or of "email:" and its e-mail when it has no id; none for a
// profile with neither.
std::optional<std::string> user_digest(const std::optional<json>& user_data) {
  if (!user_data || !user_data->is_object()) return std::nullopt;
  std::string key;
  // A null id counts as no id and falls through to the e-mail. A numeric id is written as text, so
  // 5 and "5" both give "id:5". The prefixes keep an id apart from an e-mail with the same text.
  if (auto id = user_data->find("id"); id != user_data->end() && !id->is_null()) {
    key = "id:" + (id->is_string() ? id->get<std::string>() : id->dump());
  } else if (auto email = user_data->find("email");
             email != user_data->end() && email->is_string()) {
    key = "email:" + email->get<std::string>();
  } else {
    return std::nullopt;
  }
  // The products wrap modulo 2^64, as unsigned arithmetic does. The digests are stored, so another
  // hash or prefix would no longer match users already listed.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : key) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  // Padded to 16 digits, so equal hashes always give equal text for the comparison in listed_user.
  return fmt::format("{:016x}", hash);
}

bool listed_user(KeyValueStore& store, const std::string& digest) {
  auto users = store.get(kAutostartUsersKey);
  // A missing or malformed list counts as empty, and entries that are not strings are passed over.
  if (!users || !users->is_array()) return false;
  for (const auto& u : *users) {
    if (u.is_string() && u.get<std::string>() == digest) return true;
  }
  return false;
}

}  // namespace

base::Status<AppError> AuthService::mark_autostart_enabled(const StoreOpener& open) {
  // Held from loading to saving, so a sign-in or a clearing cannot slip in between and be
  // overwritten with the older record.
  base::MutexLock lock(record_mutex_);
  auto record = load_auth_data(open);
  if (!record.ok()) return base::Err(std::move(record).error());
  record->autostart_enabled_for_user = true;
  // The mark is kept twice: in the record, which clear_auth removes, and in the user list, which
  // outlives it. A profile without id and e-mail gets only the first.
  if (auto digest = user_digest(record->user_data)) {
    auto store = open_auth_store(open);
    if (!store.ok()) return base::Err(std::move(store).error());
    if (!listed_user(*store.value(), *digest)) {
      auto users = store.value()->get(kAutostartUsersKey);
      // Appends to a copy of the stored list, or starts a new one when the stored value is no
      // array. The list is only set here; the save that follows is the one in save_record.
      json list = users && users->is_array() ? *users : json::array();
      list.push_back(*digest);
      store.value()->set(kAutostartUsersKey, std::move(list));
    }
  }
  return save_record(open, record.value());
}

// The check and the change of the flag share the lock with set_signed_out, so a sign-out cannot
// fall between them and be undone by a late true. When the answer is false the flag is left as it
// was.
bool AuthService::set_signed_in(const StoreOpener& open, std::atomic<bool>& flag) {
  base::MutexLock lock(record_mutex_);
  if (signed_out_) return false;
  auto record = load_auth_data(open);
  if (!record.ok() || !record->user_token || !record->user_data) return false;
  flag.store(true);
  return true;
}

void AuthService::set_signed_out(std::atomic<bool>& flag) {
  base::MutexLock lock(record_mutex_);
  // Stays set until check_auth_status has stored a completed sign-in, so a record still in the
  // store cannot turn the flag on again.
  signed_out_ = true;
  flag.store(false);
}

bool AuthService::may_monitor(const StoreOpener& open) {
  {
    // The lock covers only the flag; the store is opened and read after it is released. The answer
    // is a snapshot that a sign-out may overtake.
    base::MutexLock lock(record_mutex_);
    if (signed_out_) return false;
  }
  return is_authenticated(open);
}

// -----------------------------------------------------------------------------------------------
// The sign-in requests

base::Result<AuthRequest, AppError> AuthService::request_desktop_auth(
    const StoreOpener& open, const std::string& api_base_url) {
  // The lock is taken only after the answer has arrived, so a slow server does not hold up a
  // sign-out or other work on the record.
  base::log::info(kAuthServiceTarget, "Requesting desktop authentication...");
  auto response =
      client_->send(post_json(fmt::format("{}/api/auth/desktop-request/", api_base_url), {}));
  if (!response.ok()) {
    base::log::error(kAuthServiceTarget, "Failed to request desktop auth: {}",
                     response.error().message);
    return base::Err(AppError::authentication(response.error().message));
  }
  auto parsed = parse_auth_request(response->body);
  if (!parsed.ok()) {
    auto text = decode_failure(parsed.error());
    base::log::error(kAuthServiceTarget, "Failed to parse auth request response: {}", text);
    return base::Err(AppError::authentication(std::move(text)));
  }

  // The new record holds only the code and replaces the old one whole, so an earlier token,
  // profile and autostart mark are gone from it as soon as it is saved.
  StoredAuthData pending;
  pending.auth_token = parsed->desktop_auth_token;
  {
    base::MutexLock lock(record_mutex_);
    ++generation_;  // a status check of the previous code must not store its sign-in any more
    if (auto saved = save_record(open, pending); !saved.ok()) {
      base::log::error(kAuthServiceTarget, "Failed to store auth token: {}",
                       saved.error().to_string());
      return base::Err(std::move(saved).error());
    }
  }
  base::log::info(kAuthServiceTarget, "Desktop auth request successful");
  return std::move(parsed).value();
}

// The server's answer is returned whatever its status, even when a completed sign-in was not
// stored because the generation had changed. Callers that need to know what was stored have to
// read the record, as set_signed_in does.
base::Result<AuthStatus, AppError> AuthService::check_auth_status(const StoreOpener& open,
                                                                  const std::string& api_base_url) {
  base::log::info(kAuthServiceTarget, "Checking authentication status...");
  std::uint64_t started_at = 0;
  std::string token;
  {
    // The code and the generation are read together, so a later clearing or new request is seen.
    base::MutexLock lock(record_mutex_);
    auto record = load_auth_data(open);
    if (!record.ok()) return base::Err(std::move(record).error());
    // There is no code before the first request or after clear_auth, and then no request is sent.
    if (!record->auth_token) return base::Err(AppError::authentication("No auth token available"));
    token = *record->auth_token;
    started_at = generation_;
  }

  // Built as JSON and not by joining strings, so quotes or backslashes in the code are escaped.
  const std::string body = json{{"desktop_auth_token", token}}.dump();
  auto response =
      client_->send(post_json(fmt::format("{}/api/auth/desktop-status/", api_base_url), body));
  if (!response.ok()) {
    base::log::error(kAuthServiceTarget, "Failed to check auth status: {}",
                     response.error().message);
    return base::Err(AppError::authentication(response.error().message));
  }
  auto parsed = parse_auth_status(response->body);
  if (!parsed.ok()) {
    auto text = decode_failure(parsed.error());
    base::log::error(kAuthServiceTarget, "Failed to parse auth status response: {}", text);
    return base::Err(AppError::authentication(std::move(text)));
  }

  if (parsed->status == "completed") {
    base::MutexLock lock(record_mutex_);
    // For example, a check that started at generation 3 finds 4 after clear_auth and drops the
    // token, so a cancelled sign-in does not come back. The comparison and the save share one
    // lock, so nothing can change in between.
    if (generation_ != started_at) {
      base::log::warn(
          kAuthServiceTarget,
          "Sign-in was cancelled or restarted during the status check - not storing it");
    } else {
      // Reloaded after the answer, so an autostart mark made meanwhile survives.
      auto current = load_auth_data(open);
      StoredAuthData completed;
      completed.auth_token = token;
      // Either part may be none if the server left it out; the record is then saved but does not
      // count as authenticated.
      completed.user_token = parsed->user_token;
      completed.user_data = parsed->user;
      // If the reload fails the mark stays none and the sign-in goes on; the user list below can
      // still set it.
      if (current.ok()) completed.autostart_enabled_for_user = current->autostart_enabled_for_user;
      // A user for whom an earlier sign-in already switched the start at login on keeps the
      // choice made since: this sign-in is not a first one.
      if (auto digest = user_digest(completed.user_data)) {
        // A store that cannot be opened is passed over here, since save_record opens it again and
        // reports the failure.
        if (auto store = open_auth_store(open); store.ok() && listed_user(*store.value(), *digest))
          completed.autostart_enabled_for_user = true;
      }
      if (auto saved = save_record(open, completed); !saved.ok()) {
        base::log::error(kAuthServiceTarget, "Failed to store completed auth data: {}",
                         saved.error().to_string());
        return base::Err(std::move(saved).error());
      }
      // Cleared only after the save succeeded, so set_signed_in cannot accept a sign-in that was
      // not stored.
      signed_out_ = false;
      base::log::info(kAuthServiceTarget, "Authentication completed successfully");
    }
  }
  return std::move(parsed).value();
}

// May be called again; a load already under way keeps the opener it copied.
void StoredUserToken::bind(StoreOpener open) {
  base::MutexLock lock(mutex_);
  open_ = std::move(open);
}

base::Result<std::optional<std::string>, AppError> StoredUserToken::load() const {
  StoreOpener open;
  {
    base::MutexLock lock(mutex_);
    // Copied so that the opener and the store run outside the lock and do not block bind.
    open = open_;
  }
  if (!open) {
    open = []() -> base::Result<std::shared_ptr<KeyValueStore>, std::string> {
      return base::Err(std::string(kUnboundStoreText));
    };
  }
  auto record = auth_service_->load_auth_data(open);
  if (!record.ok()) return base::Err(std::move(record).error());
  // None means that no user token is stored, which includes a sign-in still waiting; an error
  // means that the store or the record could not be read.
  return std::move(record->user_token);
}

}  // namespace app_lib
