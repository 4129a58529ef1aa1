#include "shell/plugins/fs_scope.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace shell::plugins {
namespace {
namespace fs = std::filesystem;
using pellix_test::read_text;
using pellix_test::TempDir;
using pellix_test::write_text;

// The program's fs scope: the application folders alone and with "/*", "$APPDATA/**", and the
// download folder with "/*".
const std::vector<std::string> kAllow = {
    "$APPCONFIG",      "$APPCONFIG/*", "$APPDATA",    "$APPDATA/*", "$APPLOCALDATA",
    "$APPLOCALDATA/*", "$APPCACHE",    "$APPCACHE/*", "$APPLOG",    "$APPLOG/*",
    "$APPDATA/**",     "$DOWNLOAD",    "$DOWNLOAD/*"};

class FsScopeTest : public ::testing::Test {
 protected:
  FsScopeTest() {
    dirs_.data = root_ / "data" / "com.example.io";
    dirs_.local_data = dirs_.data;
    dirs_.config = root_ / "config" / "com.example.io";
    dirs_.cache = root_ / "cache" / "com.example.io";
    dirs_.log = dirs_.data / "logs";
    dirs_.download = root_ / "Downloads";
    for (const auto& d : {dirs_.data, dirs_.config, dirs_.cache, dirs_.download}) {
      fs::create_directories(d);
    }
    write_text(dirs_.data / "screenshots" / "shot.png", "png");
    write_text(dirs_.download / "a.txt", "a");
    write_text(dirs_.download / "sub" / "deep.txt", "deep");
    write_text(root_ / "Documents" / "notes.txt", "private");
    fs_ = std::make_unique<FileSystem>(
        std::make_shared<FsScope>(kAllow, std::vector<std::string>{}, dirs_));
  }
  TempDir root_;
  AppDirs dirs_;
  std::unique_ptr<FileSystem> fs_;
};

TEST_F(FsScopeTest, ReadsFollowTheScopeTable) {
  fs::create_directories(dirs_.data / "links");
  fs::create_symlink(root_ / "Documents" / "notes.txt", dirs_.data / "links" / "escape.txt");
  fs::create_symlink(dirs_.data / "screenshots" / "shot.png", dirs_.download / "inside.png");
  struct Case {
    fs::path path;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {dirs_.data / "screenshots" / "shot.png", true},                // "$APPDATA/**"
      {dirs_.download / "a.txt", true},                               // "$DOWNLOAD/*"
      {dirs_.download / "sub" / "deep.txt", false},                   // "/*" is one level only
      {root_ / "Documents" / "notes.txt", false},                     // outside every folder
      {dirs_.data / ".." / ".." / "Documents" / "notes.txt", false},  // traversal
      {dirs_.download / ".." / "Documents" / "notes.txt", false},
      {dirs_.data / "links" / "escape.txt", false},  // a link inside pointing out
      {dirs_.download / "inside.png", true},         // a link whose target is in scope
      {"relative/path.txt", false},
  };
  for (const Case& c : cases) {
    auto bytes = fs_->read_file(c.path);
    EXPECT_EQ(bytes.ok(), c.allowed) << c.path << (bytes ? "" : ": " + bytes.error());
  }
  EXPECT_EQ(fs_->read_file(dirs_.data / "screenshots" / "shot.png").value(),
            (std::vector<std::uint8_t>{'p', 'n', 'g'}));
  auto refused = fs_->read_file(root_ / "Documents" / "notes.txt");
  EXPECT_EQ(refused.error(), "forbidden path: " + (root_ / "Documents" / "notes.txt").string());
}

// A path outside the scope is refused alike whether it exists or not: the answer tells nothing
// of the disk there. Inside, a missing file is what it is.
TEST_F(FsScopeTest, OutsideTheScopeTheAnswerIsTheSameForMissingAndExistingPaths) {
  const fs::path outside = root_ / "Documents";
  for (const fs::path& p :
       {outside / "notes.txt", outside / "absent.txt", root_ / "nowhere" / "x"}) {
    EXPECT_EQ(fs_->read_file(p).error(), "forbidden path: " + p.string());
    EXPECT_EQ(fs_->write_text_file(p, "x").error(), "forbidden path: " + p.string());
  }
  const fs::path missing = dirs_.download / "absent.txt";
  EXPECT_EQ(fs_->read_file(missing).error().rfind("cannot open " + missing.string(), 0), 0u);
  const fs::path no_folder = dirs_.data / "gone" / "x.txt";  // "$APPDATA/**"
  EXPECT_EQ(fs_->write_text_file(no_folder, "x").error().rfind("cannot open ", 0), 0u);
}

// The application folders reached through a link: a path written through the link and one
// written to the link's target are both inside.
TEST_F(FsScopeTest, AFolderReachedThroughALinkIsInsideEitherWay) {
  fs::create_directory_symlink(root_ / "data", root_ / "data-link");
  AppDirs linked = dirs_;
  linked.data = root_ / "data-link" / "com.example.io";
  FileSystem through(std::make_shared<FsScope>(kAllow, std::vector<std::string>{}, linked));
  EXPECT_TRUE(through.read_file(linked.data / "screenshots" / "shot.png"));
  EXPECT_TRUE(through.read_file(dirs_.data / "screenshots" / "shot.png"));
  // A path outside as written is refused, wherever it would lead.
  EXPECT_FALSE(fs_->read_file(linked.data / "screenshots" / "shot.png"));
}

TEST_F(FsScopeTest, WritesFollowTheScopeTable) {
  EXPECT_TRUE(fs_->write_text_file(dirs_.download / "transcript.txt", "hello"));
  EXPECT_EQ(read_text(dirs_.download / "transcript.txt"), "hello");
  EXPECT_TRUE(fs_->write_text_file(dirs_.download / "transcript.txt", "hi"));  // truncates
  EXPECT_EQ(read_text(dirs_.download / "transcript.txt"), "hi");
  EXPECT_FALSE(fs_->write_text_file(root_ / "Documents" / "new.txt", "x"));
  EXPECT_FALSE(fs::exists(root_ / "Documents" / "new.txt"));
  EXPECT_FALSE(fs_->write_text_file(dirs_.download / ".." / "Documents" / "x.txt", "x"));
  // A link in scope pointing outside must not be written through, dangling or not.
  fs::create_symlink(root_ / "Documents" / "notes.txt", dirs_.download / "link.txt");
  fs::create_symlink(root_ / "Documents" / "absent.txt", dirs_.download / "dangling.txt");
  EXPECT_FALSE(fs_->write_text_file(dirs_.download / "link.txt", "x"));
  EXPECT_FALSE(fs_->write_text_file(dirs_.download / "dangling.txt", "x"));
  EXPECT_EQ(read_text(root_ / "Documents" / "notes.txt"), "private");
  EXPECT_FALSE(fs::exists(root_ / "Documents" / "absent.txt"));
  EXPECT_FALSE(fs_->write_text_file(dirs_.download, "x"));  // a folder is no file
}

TEST_F(FsScopeTest, PickedPathsJoinTheScope) {
  const fs::path picked = root_ / "Documents" / "notes.txt";
  const fs::path save_target = root_ / "Documents" / "meeting.txt";  // does not exist yet
  EXPECT_FALSE(fs_->read_file(picked));
  EXPECT_TRUE(fs_->scope().allow_path(picked));
  EXPECT_TRUE(fs_->scope().allow_path(save_target));
  EXPECT_TRUE(fs_->read_file(picked));
  EXPECT_TRUE(fs_->write_text_file(save_target, "t"));
  // Only the picked files, not their neighbours.
  write_text(root_ / "Documents" / "other.txt", "o");
  EXPECT_FALSE(fs_->read_file(root_ / "Documents" / "other.txt"));
}

TEST_F(FsScopeTest, DenyWinsOverAllowAndPicks) {
  FsScope scope({"$APPDATA/**"}, {"$APPDATA/secrets/*"}, dirs_);
  write_text(dirs_.data / "secrets" / "key", "k");
  EXPECT_TRUE(scope.is_allowed(fs::canonical(dirs_.data / "screenshots" / "shot.png")));
  EXPECT_FALSE(scope.is_allowed(fs::canonical(dirs_.data / "secrets" / "key")));
  scope.allow_path(dirs_.data / "secrets" / "key");
  EXPECT_FALSE(scope.is_allowed(fs::canonical(dirs_.data / "secrets" / "key")));
}

// A folder of the scope swapped for a link to a private folder between the check and the open:
// neither the read nor the write may reach through it.
TEST_F(FsScopeTest, FolderSwappedForALinkAfterTheCheckIsNotFollowed) {
  const fs::path screenshots = dirs_.data / "screenshots";
  const fs::path documents = root_ / "Documents";
  write_text(documents / "shot.png", "private");
  auto swap = [&](const fs::path&) {
    fs::rename(screenshots, dirs_.data / "moved");
    fs::create_directory_symlink(documents, screenshots);
  };
  auto restore = [&] {
    fs::remove(screenshots);
    fs::rename(dirs_.data / "moved", screenshots);
  };
  fs_hooks::set_fs_after_check_hook(swap);
  auto read = fs_->read_file(screenshots / "shot.png");
  restore();
  EXPECT_FALSE(read.ok()) << (read.ok() ? std::string(read->begin(), read->end()) : "");
  auto written = fs_->write_text_file(screenshots / "shot.png", "overwritten");
  restore();
  fs_hooks::set_fs_after_check_hook({});
  EXPECT_FALSE(written.ok());
  EXPECT_EQ(read_text(documents / "shot.png"), "private");
  // Without the swap both work as before.
  ASSERT_TRUE(fs_->write_text_file(screenshots / "shot.png", "new").ok());
  EXPECT_EQ(read_text(screenshots / "shot.png"), "new");
}

}  // namespace
}  // namespace shell::plugins
