/*
 * Checks the JSON file store at its two levels: the instance in memory, which set and remove
 * change, and the file, which changes only on save. Opens of one path share an instance, so a
 * TempDir for each test also keeps the tests' values apart. The failure tests damage the file, put
 * a folder in its place or end the process just before the rename, and then check that neither the
 * old contents nor the values in memory are lost.
 */
#include "shell/plugins/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>
#include <vector>

#include "atomic_file.h"
#include "testing/temp_dir.h"

namespace shell::plugins {
namespace {
using nlohmann::json;
using pellix_test::read_text;
using pellix_test::TempDir;
using pellix_test::write_text;

// Uses EXPECT_EQ because the ASSERT macros return without a value and so cannot stand in a
// function that returns one.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(StoreTest, EveryOpenOfAFileSharesOneInstance) {
  TempDir dir;
  Stores stores(dir.path());
  auto a = stores.open("settings.json");
  // The added "." spells the same folder differently, so sharing must not depend on the text of
  // the path. a and b are separate handles, and get() on each gives the address of the one store.
  auto b = open_store(dir.path() / ".", "settings.json");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  (*a)->set("color_theme", "dark");
  EXPECT_EQ((*b)->get("color_theme"), json("dark"));
  // Memory only until save.
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
  ASSERT_TRUE((*b)->save());
  EXPECT_EQ(json::parse(read_text(dir / "settings.json")), json({{"color_theme", "dark"}}));
  auto other = stores.open("auth.json");
  ASSERT_TRUE(other);
  EXPECT_NE(other->get(), a->get());
}

TEST(StoreTest, ValuesComeBackWithTheirOwnTypeAndDeleteRemoves) {
  TempDir dir;
  write_text(dir / "s.json", R"({"overlay_enabled": "false", "n": null, "x": 42})");
  auto store = *open_store(dir.path(), "s.json");
  // The store does not interpret values: a string "false" stays a string.
  EXPECT_EQ(store->get("overlay_enabled"), json("false"));
  // A stored null and a missing key are different answers: json(nullptr) here, std::nullopt below.
  EXPECT_EQ(store->get("n"), json(nullptr));
  EXPECT_EQ(store->get("missing"), std::nullopt);
  // The result says whether the key was there, so removing it again gives false.
  EXPECT_TRUE(store->remove("x"));
  EXPECT_FALSE(store->remove("x"));
  // The keys come back in alphabetical order, not in the order of the file.
  EXPECT_EQ(store->keys(), (std::vector<std::string>{"n", "overlay_enabled"}));
  ASSERT_TRUE(store->save());
  EXPECT_EQ(json::parse(read_text(dir / "s.json")),
            json({{"n", nullptr}, {"overlay_enabled", "false"}}));
}

TEST(StoreTest, NamesThatLeaveTheFolderAreRefused) {
  TempDir dir;
  // "a/b.json" would stay inside the folder and is refused as well, so a name may not contain a
  // separator at all. An absolute name would replace the folder entirely, because the / operator
  // of std::filesystem::path then drops its left side.
  for (const char* name : {"", ".", "..", "../x.json", "a/b.json", "/etc/passwd"}) {
    EXPECT_FALSE(open_store(dir.path(), name)) << name;
  }
}

// A damaged file must survive opening and in-memory changes; the first save keeps it aside
// under a UTC-stamped name before writing the new file.
TEST(StoreTest, UnreadableFileOpensEmptyAndIsKeptAsideAtTheFirstSave) {
  struct Case {
    std::string name;
    std::string contents;
  };
  // The array is valid JSON but not an object. The 100000 nested brackets would strain a parser
  // that recurses once per level. The huge file is valid too, but its 8 bytes around the x's take
  // it past kMaxStoreFileBytes, so only its size can be at fault.
  const Case cases[] = {
      {"broken.json", "{\"a\": 1,"},
      {"array.json", "[1, 2]"},
      {"binary.json", "\x01\x02\xff"},
      {"deep.json", "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}"},
      {"huge.json", "{\"a\":\"" + std::string(kMaxStoreFileBytes, 'x') + "\"}"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_text(dir / c.name, c.contents);
    auto store = *open_store(dir.path(), c.name);
    EXPECT_EQ(store->entries(), json::object()) << c.name;
    EXPECT_FALSE(store->load_error().empty()) << c.name;
    store->set("k", 1);
    EXPECT_EQ(read_text(dir / c.name), c.contents) << c.name;
    ASSERT_TRUE(store->save());
    EXPECT_EQ(json::parse(read_text(dir / c.name)), json({{"k", 1}})) << c.name;
    // The save has replaced the damaged file, so the error from loading no longer applies.
    EXPECT_TRUE(store->load_error().empty());
    std::vector<std::filesystem::path> aside;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.path().filename().string().starts_with(c.name + ".unreadable-")) {
        aside.push_back(entry.path());
      }
    }
    // Exactly one copy is expected, and the assertion also guards the uses of aside[0] below.
    ASSERT_EQ(aside.size(), 1u) << c.name;
    EXPECT_TRUE(std::regex_match(aside[0].filename().string(),
                                 std::regex(".*\\.unreadable-[0-9]{8}T[0-9]{6}Z")))
        << aside[0];
    EXPECT_EQ(read_text(aside[0]), c.contents) << c.name;
    // Later saves replace the new file only.
    ASSERT_TRUE(store->save());
    EXPECT_EQ(read_text(aside[0]), c.contents) << c.name;
  }
}

TEST(StoreTest, UnreadableBecauseOfPermissionsOpensEmpty) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  TempDir dir;
  write_text(dir / "locked.json", R"({"a": 1})");
  ::chmod((dir / "locked.json").c_str(), 0);
  // With mode 0 the read itself is denied, before any parsing. Opening still gives a store, and
  // load_error() carries the failure.
  auto store = *open_store(dir.path(), "locked.json");
  EXPECT_EQ(store->entries(), json::object());
  EXPECT_FALSE(store->load_error().empty());
}

// A process that dies after writing the temporary file but before the rename leaves the old file
// whole; the next start reads the old contents.
TEST(StoreTest, CrashBetweenWriteAndRenameKeepsTheOldFile) {
  TempDir dir;
  const auto file = dir / "crash.json";
  write_text(file, R"({"user_token": "old"})");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Set in the child only, so the parent's saves are unaffected. _exit skips destructors and
    // exit handlers, so as in a crash nothing gets tidied up.
    detail::set_before_rename_hook([](const std::filesystem::path&) { ::_exit(3); });
    auto store = *open_store(dir.path(), "crash.json");
    store->set("user_token", std::string(100000, 'n'));
    (void)store->save();
    ::_exit(0);  // not reached when the hook fired
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // The codes tell the paths apart: 3 comes from the hook, 0 from a save that returned without
  // reaching it.
  EXPECT_EQ(WEXITSTATUS(status), 3) << "the crash hook did not run";
  EXPECT_EQ(json::parse(read_text(file)), json({{"user_token", "old"}}));
  // The parent has not opened this file before, so the value comes from disk and not from a shared
  // instance.
  auto store = *open_store(dir.path(), "crash.json");
  EXPECT_EQ(store->get("user_token"), json("old"));
}

TEST(StoreTest, SecretStoreGetsPrivateModes) {
  TempDir dir;
  const auto data = dir / "app";
  write_text(data / "auth.json", "{}");
  ::chmod(data.c_str(), 0755);
  ::chmod((data / "auth.json").c_str(), 0644);
  auto store = *open_store(data, "auth.json", {.secret = true});
  // Opening alone tightens both modes, before any save: the folder from 0755 and the file from
  // 0644.
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "auth.json"), 0600u);
  store->set("auth_data", json{{"user_token", "t"}});
  ASSERT_TRUE(store->save());
  // A save puts a new file in place by renaming, so the private mode has to hold for that one too.
  EXPECT_EQ(mode_of(data / "auth.json"), 0600u);
  // A plain store keeps ordinary modes.
  auto plain = *open_store(dir / "other", "settings.json");
  // Saving a store with no values still creates the folder and the file.
  ASSERT_TRUE(plain->save());
  EXPECT_EQ(mode_of(dir / "other" / "settings.json"), 0644u);
}

TEST(StoreTest, FailedSaveKeepsValuesInMemory) {
  TempDir dir;
  auto store = *open_store(dir.path(), "s.json");
  store->set("a", 2);
  // A non-empty folder where the file should be makes the rename fail.
  write_text(dir / "s.json" / "blocker", "x");
  EXPECT_FALSE(store->save());
  EXPECT_EQ(store->get("a"), json(2));
  std::filesystem::remove_all(dir / "s.json");
  // No second set is needed: the failed save left the value in place, and a retry writes it.
  ASSERT_TRUE(store->save());
  EXPECT_EQ(json::parse(read_text(dir / "s.json")), json({{"a", 2}}));
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++files;
  EXPECT_EQ(files, 1) << "the temporary file of the failed save was left behind";
}

// Writers of different keys on several threads, each saving after its set, lose nothing.
TEST(StoreTest, ConcurrentWritersOfDifferentKeysLoseNothing) {
  TempDir dir;
  {
    // A jthread joins in its destructor, so the end of this block waits for all eight writers
    // before the file is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&dir, t] {
        for (int i = 0; i < 20; ++i) {
          auto store = *open_store(dir.path(), "c.json");
          store->set("k" + std::to_string(t), i);
          ASSERT_TRUE(store->save());
        }
      });
    }
  }
  json on_disk = json::parse(read_text(dir / "c.json"));
  // Each thread's last value is 19, as i runs from 0 to 19. An older snapshot written over a newer
  // one would show up as a smaller number or a missing key.
  for (int t = 0; t < 8; ++t) EXPECT_EQ(on_disk["k" + std::to_string(t)], 19);
  // No temporary file is left behind.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++files;
  EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace shell::plugins
