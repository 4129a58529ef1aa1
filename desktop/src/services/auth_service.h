// AuthService: the desktop sign-in. It owns the program's one HTTP client, keeps the stored
// sign-in record under the key `auth_data` of a key-value store, and asks the back end for a
// one-time desktop code and for that code's status. The store is reached through the same small
// store interface as the settings (key_value_store.h): the program passes the opener of
// "pellix_auth.json" (auth_store() in app_stores.h), tests a MemoryKeyValueStore.
//
// Thread-safety: every method may be called from any thread at once. Sequences that load,
// change and save the record (a completed status check, marking autostart, a new sign-in
// request, clearing) are serialised under one mutex, never held across a network request.
// A generation counter, advanced by every new sign-in request and every clearing, lets a status
// check that was already under way see that its sign-in was replaced or cancelled: its
// "completed" answer is then not stored, so a cancelled sign-in can never come back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app_error.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "key_value_store.h"
#include "platform/http_client.h"

namespace app_lib {

inline constexpr const char* kAuthServiceTarget = "app_lib::services::auth_service";
inline constexpr std::string_view kAuthDataKey = "auth_data";
// Beside the record, kept across sign-outs: the users (as digests of their ids, never the ids
// themselves) for whom a sign-in already switched the start at login on once. Their later
// sign-ins leave the user's own autostart choice alone.
inline constexpr std::string_view kAutostartUsersKey = "autostart_users";
// Bound on the whole of each sign-in request (the client itself only bounds connecting).
inline constexpr std::chrono::seconds kAuthRequestTimeout{30};

// The stored sign-in record. Every field is optional; the default record means "nothing
// stored". Signed in means `user_token` and `user_data` are both present.
struct StoredAuthData {
  std::optional<std::string> auth_token;           // desktop code of the latest request
  std::optional<std::string> user_token;           // the user's API token
  std::optional<nlohmann::json> user_data;         // the user profile, never JSON null
  std::optional<bool> autostart_enabled_for_user;  // first sign-in switched autostart on

  bool operator==(const StoredAuthData&) const = default;
};

// The answer of "/api/auth/desktop-request/".
struct AuthRequest {
  std::string desktop_auth_token;
  std::string auth_url;
  std::uint32_t expires_in = 0;

  bool operator==(const AuthRequest&) const = default;
};

// The answer of "/api/auth/desktop-status/".
struct AuthStatus {
  std::string status;
  std::optional<std::string> user_token;
  std::optional<nlohmann::json> user;  // never JSON null

  bool operator==(const AuthStatus&) const = default;
};

// JSON forms. The written forms carry every member, null for an absent field.
nlohmann::json to_json(const StoredAuthData& record);
nlohmann::json to_json(const AuthRequest& request);
nlohmann::json to_json(const AuthStatus& status);

// Reads a stored record: an object (members by exact name, others ignored, null = absent, a
// wrong type fails) or an array of exactly four values in field order. The error is the
// reader's message ("invalid length 3, expected struct StoredAuthData with 4 elements").
base::Result<StoredAuthData, std::string> stored_auth_data_from_json(const nlohmann::json& value);

// Parse whole response bodies strictly: one JSON document and nothing but white space after it;
// a required member missing, a known member given twice, a wrong type or an `expires_in`
// outside 0..4294967295 fails. The array form of three values is accepted too. The error is
// the reader's message ("missing field `expires_in`", "duplicate field `status`").
base::Result<AuthRequest, std::string> parse_auth_request(std::string_view body);
base::Result<AuthStatus, std::string> parse_auth_status(std::string_view body);

class AuthService {
 public:
  explicit AuthService(std::shared_ptr<platform::HttpClient> client) : client_(std::move(client)) {}
  AuthService(const AuthService&) = delete;
  AuthService& operator=(const AuthService&) = delete;

  // The shared client; every request of the program's own code goes through it.
  const std::shared_ptr<platform::HttpClient>& client() const { return client_; }

  // Every method that touches the record takes the opener of its store and opens it afresh;
  // an opener's failure is the Authentication error "Failed to get store: {e}".

  // --- the stored record; none of these logs ---

  // The stored record, or the default one when nothing is stored. Errors: "Failed to get
  // store: {e}", "Failed to deserialize auth data: {e}".
  base::Result<StoredAuthData, AppError> load_auth_data(const StoreOpener& store) const;
  // Replaces the whole record and writes the store file. Errors: "Failed to get store: {e}",
  // "Failed to save store: {e}" (the store's memory then keeps the previous record).
  base::Status<AppError> save_auth_data(const StoreOpener& store, const StoredAuthData& record);
  // A completed sign-in is stored (`user_token` and `user_data`); false on any failure.
  bool is_authenticated(const StoreOpener& store) const;
  // The stored `autostart_enabled_for_user` is true; false on any failure.
  bool has_autostart_been_enabled_for_user(const StoreOpener& store) const;

  // [user_token, user_data] when both are stored, else none. Logs "Getting stored
  // authentication data..." and, when the record cannot be loaded, an Error line.
  std::optional<std::pair<std::string, nlohmann::json>> get_stored_auth(
      const StoreOpener& store) const;
  // Removes `auth_data` and writes the store file; a status check under way can no longer
  // store its sign-in. Errors: "Failed to get store: {e}", "Failed to save store after clear:
  // {e}" (the record then stays in memory).
  base::Status<AppError> clear_auth(const StoreOpener& store);
  // Loads the record, sets `autostart_enabled_for_user` to true and saves it whole. The user
  // of the record is also remembered apart from it (kAutostartUsersKey), so that a later sign-in
  // of the same user, after a sign-out, is not a first one.
  base::Status<AppError> mark_autostart_enabled(const StoreOpener& store);

  // --- the signed-in flag of the process ---

  // Sets `flag` to true when a completed sign-in is stored and no sign-out came since the last
  // sign-in this process stored; answers whether it did. A sign-out wins over every completion
  // that was under way: the flag cannot come back true before a new sign-in completes.
  bool set_signed_in(const StoreOpener& store, std::atomic<bool>& flag);
  // Sets `flag` to false and keeps it so until a new sign-in completes (check_auth_status).
  void set_signed_out(std::atomic<bool>& flag);
  // Whether microphone monitoring may start: a completed sign-in is stored and no sign-out came
  // in this process since. The record outlives handle_logout (clear_auth removes it after), so
  // the record alone would let a start that was under way outlast the sign-out.
  bool may_monitor(const StoreOpener& store);

  // --- the desktop sign-in requests; each blocks the calling thread for at most 30 s ---

  // POSTs "{api_base_url}/api/auth/desktop-request/" (no body) and stores a record holding only
  // the new code. Errors: Authentication with the client's text, or the failed save's (the
  // stored record then stays as it was).
  base::Result<AuthRequest, AppError> request_desktop_auth(const StoreOpener& store,
                                                           const std::string& api_base_url);
  // POSTs the stored code to "{api_base_url}/api/auth/desktop-status/" and answers the status
  // whatever it is. On exactly "completed" it stores the code, user token and profile, keeping
  // the stored autostart flag — unless a sign-in request or a clearing happened since this check
  // read the code. Errors: the load's, "No auth token available", the client's text, the failed
  // save's (the record in memory stays as it was, so the program is not signed in).
  base::Result<AuthStatus, AppError> check_auth_status(const StoreOpener& store,
                                                       const std::string& api_base_url);

 private:
  base::Status<AppError> save_record(const StoreOpener& store, const StoredAuthData& record)
      REQUIRES(record_mutex_);

  // Constant after construction.
  const std::shared_ptr<platform::HttpClient> client_;

  base::Mutex record_mutex_;
  std::uint64_t generation_ GUARDED_BY(record_mutex_) = 0;
  // A sign-out came and no sign-in completed since.
  bool signed_out_ GUARDED_BY(record_mutex_) = false;
};

// A further handle over the one AuthService, held by the Container.
struct AuthServiceRef {
  std::shared_ptr<AuthService> auth_service;
};

// The stored user token, read afresh through the AuthService on every call: none while nobody
// is signed in, the load's error when the record cannot be read. The sign-in store exists only
// with the application, after the services were built, so the store is bound later (once, by
// the set-up); until then every load fails with "Failed to get store: {kUnboundStoreText}".
// Thread-safe: any thread.
class StoredUserToken {
 public:
  static constexpr std::string_view kUnboundStoreText = "the sign-in store is not bound yet";

  explicit StoredUserToken(std::shared_ptr<AuthService> auth_service)
      : auth_service_(std::move(auth_service)) {}

  void bind(StoreOpener open);
  base::Result<std::optional<std::string>, AppError> load() const;

 private:
  const std::shared_ptr<AuthService> auth_service_;
  mutable base::Mutex mutex_;
  StoreOpener open_ GUARDED_BY(mutex_);
};

}  // namespace app_lib
