// The same cases for the desktop opener (GIO, with a handler of our own installed in a
// private XDG tree) and the recording fake.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <thread>

#include "platform/fake/recording_opener.h"
#include "platform/opener.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using pellix_test::read_text;
using pellix_test::write_text;

constexpr const char* kScheme = "pellix-opener-test";

// A private XDG tree, set up once per process before GIO first reads it: a desktop entry
// whose handler writes the URI it was given to a file, and the default for kScheme.
struct DesktopTree {
  pellix_test::TempDir dir;
  fs::path received = dir / "received";

  DesktopTree() {
    fs::path handler = dir / "handler.sh";
    write_text(handler, "#!/bin/sh\nprintf '%s' \"$1\" > \"" + received.string() +
                            ".tmp\" && mv \"" + received.string() + ".tmp\" \"" +
                            received.string() + "\"\n");
    fs::permissions(handler, fs::perms::owner_all);
    write_text(dir / "data/applications/pellix-opener-test.desktop",
               "[Desktop Entry]\nType=Application\nName=Opener test\nExec=" + handler.string() +
                   " %u\nMimeType=x-scheme-handler/" + kScheme + ";\nNoDisplay=true\n");
    write_text(dir / "config/mimeapps.list",
               std::string("[Default Applications]\nx-scheme-handler/") + kScheme +
                   "=pellix-opener-test.desktop\n");
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (dir / "none").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (dir / "none").c_str(), 1);
  }
  static DesktopTree& get() {
    static DesktopTree tree;
    return tree;
  }
};

struct Subject {
  const char* name;
  std::function<std::shared_ptr<platform::Opener>()> make;
  // Whether the handler of kScheme received `uri` (waits a little for a started handler).
  std::function<bool(const platform::Opener&, const std::string& uri)> received;
};

void PrintTo(const Subject& subject, std::ostream* os) { *os << subject.name; }

std::vector<Subject> subjects() {
  return {
      {"desktop",
       [] {
         DesktopTree::get();
         return std::shared_ptr<platform::Opener>(platform::make_desktop_opener());
       },
       [](const platform::Opener&, const std::string& uri) {
         const auto& received = DesktopTree::get().received;
         return pellix_test::eventually([&] { return fs::exists(received); }) &&
                read_text(received) == uri;
       }},
      {"fake",
       [] {
         return std::make_shared<platform::fake::RecordingOpener>(std::set<std::string>{kScheme});
       },
       [](const platform::Opener& opener, const std::string& uri) {
         auto opened = dynamic_cast<const platform::fake::RecordingOpener&>(opener).opened();
         return opened == std::vector<std::string>{uri};
       }},
  };
}

class OpenerContract : public ::testing::TestWithParam<Subject> {};

TEST_P(OpenerContract, HandledSchemeReachesItsHandlerWithTheWholeUri) {
  auto opener = GetParam().make();
  // Characters a shell would act on reach the handler unchanged: no shell is involved.
  const std::string uri = std::string(kScheme) + "://open/path?a=1&b=$(id)#frag";
  auto opened = opener->open(uri);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_TRUE(GetParam().received(*opener, uri));
}

TEST_P(OpenerContract, SchemeWithoutHandlerFailsWithText) {
  auto opener = GetParam().make();
  auto opened = opener->open("pellix-nobody-handles-this://x");
  ASSERT_FALSE(opened.ok());
  EXPECT_FALSE(opened.error().empty());
}

INSTANTIATE_TEST_SUITE_P(Both, OpenerContract, ::testing::ValuesIn(subjects()),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
