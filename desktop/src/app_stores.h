// The program's key-value stores as the application holds them: the store plug-in's shared
// instances seen through the small KeyValueStore interface, so that the settings code and the
// authentication service reach their files the same way and their tests can hand them a
// MemoryKeyValueStore instead. Thread-safe: any thread.
#pragma once

#include <memory>
#include <string_view>

#include "key_value_store.h"
#include "shell/app.h"
#include "shell/plugins/store.h"

namespace app_lib {

inline constexpr std::string_view kAuthStoreFile = "pellix_auth.json";

// The store plug-in's store as a KeyValueStore (the same shared instance underneath).
std::shared_ptr<KeyValueStore> as_key_value_store(std::shared_ptr<shell::plugins::Store> store);

// Opens the sign-in store "pellix_auth.json" on every call: the store plug-in's (when a
// shell::plugins::Stores is managed) or the one in the application data folder. It is a secret
// store: mode 0600 in a 0700 folder, written atomically.
StoreOpener auth_store(const shell::AppHandle& app);

}  // namespace app_lib
