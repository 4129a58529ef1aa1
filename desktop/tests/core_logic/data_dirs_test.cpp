/*
 * Runs the data folder functions against real directories, so modes, symlinks and error texts come
 * from the operating system. Each DataDirs test builds its own tree under a scratch folder that is
 * emptied before and deleted after it, then reads back permission bits and entry names to see what
 * the call changed. The log escaping test at the end touches no files and needs no fixture.
 */
#include "setup/data_dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "base/log.h"

namespace {
namespace fs = std::filesystem;

class DataDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart. Tests within one process
    // share the name, so whatever is left there has to go before the folder is created again.
    dir_ = fs::temp_directory_path() / ("pellix-data-dirs-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static void touch(const fs::path& p) { std::ofstream(p) << "x"; }
  static unsigned mode(const fs::path& p) {
    // Zeroed first, so a path that stat cannot read gives mode 0, which fails a comparison with
    // 0700 instead of comparing garbage.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  std::set<std::string> names(const fs::path& dir) const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }
  fs::path dir_;
};

TEST_F(DataDirs, DataFolderAndLogsArePrivateFromTheFirstStart) {
  // "share" does not exist yet, so the call has to create the parent as well.
  const auto data = dir_ / "share" / "com.example.app";
  ::umask(022);
  ASSERT_TRUE(app_lib::make_private_dir(data).ok());
  ASSERT_TRUE(app_lib::make_private_dir(data / "logs").ok());
  // Under umask 022 a folder requested with the usual 0777 would end up as 0755, so 0700 shows
  // that the mode is narrowed on purpose.
  EXPECT_EQ(mode(data), 0700u);
  EXPECT_EQ(mode(data / "logs"), 0700u);
  // An existing folder that others could read is restricted.
  fs::permissions(data / "logs", fs::perms(0755));
  ASSERT_TRUE(app_lib::make_private_dir(data / "logs").ok());
  EXPECT_EQ(mode(data / "logs"), 0700u);
  touch(dir_ / "plain");
  EXPECT_FALSE(app_lib::make_private_dir(dir_ / "plain").ok());
}

TEST_F(DataDirs, TheDataFolderCheckSaysWhyItCannotBeUsedAndLeavesNothing) {
  const auto data = dir_ / "share" / "com.example.app";
  ASSERT_TRUE(app_lib::check_data_folder(data).ok());
  // Listing a missing folder throws, so this line also shows that the check created it.
  EXPECT_TRUE(names(data).empty()) << "the write probe is removed";
  touch(dir_ / "file");
  struct Case {
    fs::path dir;
    std::string why;
  };
  const Case cases[] = {
      {dir_ / "file", (dir_ / "file").string() + " is not a folder"},
      {dir_ / "file" / "com.example.app", "Not a directory"},
  };
  for (const auto& c : cases) {
    auto refused = app_lib::check_data_folder(c.dir);
    ASSERT_FALSE(refused.ok()) << c.dir;
    EXPECT_EQ(refused.error(),
              "The data folder " + c.dir.string() + " cannot be written: " + c.why);
  }
}

TEST_F(DataDirs, OnlyOurOwnStaleTemporaryFilesAreRemoved) {
  const auto data = dir_ / "data";
  const auto bin = dir_ / "bin";
  fs::create_directories(data);
  fs::create_directories(bin);
  // A name qualifies with a leading dot, ".json." and six characters after it: "a1B2c3" fits,
  // "toolong1" has eight, and ".notes.txt." is no JSON file.
  for (const char* name : {".settings.json.a1B2c3", ".pellix_auth.json.ZZZZZZ", "settings.json",
                           ".settings.json.toolong1", ".notes.txt.a1B2c3", "keep.json"}) {
    touch(data / name);
  }
  fs::create_directory(data / ".dir.json.abcdef");
  // The directory and the symlink have matching names but stay, because only regular files are
  // removed.
  fs::create_symlink(data / "keep.json", data / ".link.json.abcdef");
  for (const char* name : {".pellix.update-Q1w2E3", ".other.update-Q1w2E3", "pellix"}) {
    touch(bin / name);
  }
  fs::create_directories(data / "updates");
  for (const char* name : {"package-x9Y8z7", "package-short", "notes.txt"})
    touch(data / "updates" / name);
  // The four are two settings files in data, one update file beside the binary and one package in
  // updates.
  EXPECT_EQ(app_lib::remove_stale_temp_files(data, bin / "pellix"), 4u);
  EXPECT_EQ(names(data / "updates"), (std::set<std::string>{"package-short", "notes.txt"}));
  EXPECT_EQ(names(data), (std::set<std::string>{
                             "settings.json", ".settings.json.toolong1", ".notes.txt.a1B2c3",
                             "keep.json", ".dir.json.abcdef", ".link.json.abcdef", "updates"}));
  EXPECT_EQ(names(bin), (std::set<std::string>{".other.update-Q1w2E3", "pellix"}));
}

TEST(LogEscape, ControlCharactersCannotForgeLines) {
  EXPECT_EQ(
      base::log::escape_controls("ok\n[2025-01-31][09:15:02][app][INFO] forged\r\x1b[2J\t\x7f"),
      "ok\\n[2025-01-31][09:15:02][app][INFO] forged\\r\\x1b[2J\\t\\x7f");
  // Bytes above 0x7f pass through, so UTF-8 survives. A backslash already in the text is not
  // doubled.
  EXPECT_EQ(base::log::escape_controls("caf\xc3\xa9 \\n"), "caf\xc3\xa9 \\n");
}

}  // namespace
