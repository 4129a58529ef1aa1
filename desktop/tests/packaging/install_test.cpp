// The program as a packager and a user meet it: the real executable's --version and --help, an
// install into a temporary prefix (the layout, the launcher entry, the icon by name) and the
// .deb built from the same install rules.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app_config.h"
#include "base/gobject.h"
#include "shell/plugins/desktop_entry.h"
#include "testing/temp_dir.h"

namespace packaging_test {
namespace {

namespace fs = std::filesystem;
using pellix_test::read_text;
using pellix_test::TempDir;

const std::string kAppId(app_lib::config::kBundleIdentifier);
const std::string kEntry = kAppId + ".desktop";

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs `command` through /bin/sh with standard output and error kept apart.
Outcome run(const std::string& command, const TempDir& scratch) {
  const fs::path err = scratch / "stderr";
  FILE* pipe = ::popen((command + " 2>" + err.string()).c_str(), "r");
  Outcome r;
  if (pipe == nullptr) return r;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) r.out.append(buffer, n);
  int status = ::pclose(pipe);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.err = read_text(err);
  fs::remove(err);
  return r;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

std::size_t entries_in(const fs::path& dir) {
  std::size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it)
    ++n;
  return n;
}

// Width and height from a PNG's header; 0 x 0 when it is not one.
std::pair<unsigned, unsigned> png_size(const fs::path& path) {
  const std::string bytes = read_text(path);
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  auto be32 = [&](size_t at) {
    unsigned v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

// "Pellix 1.1.0 (<commit>)\n", the commit one of this checkout's ("-modified" after it for a
// tree with changes), or "Pellix 1.1.0\n" for a build outside a git checkout.
void expect_version_names_the_commit(const std::string& out, const TempDir& scratch) {
  if (!fs::exists(PELLIX_SOURCE_DIR "/.git")) {
    EXPECT_EQ(out, "Pellix 1.1.0\n");
    return;
  }
  const std::string prefix = "Pellix 1.1.0 (";
  ASSERT_TRUE(out.starts_with(prefix) && out.ends_with(")\n")) << out;
  std::string commit = out.substr(prefix.size(), out.size() - prefix.size() - 2);
  if (commit.ends_with("-modified")) commit.resize(commit.size() - 9);
  ASSERT_GE(commit.size(), 7u) << out;
  EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos) << out;
  const Outcome known =
      run("git -C '" PELLIX_SOURCE_DIR "' cat-file -e " + commit + "^{commit}", scratch);
  EXPECT_EQ(known.exit_code, 0) << commit << " is no commit of the checkout: " << known.err;
}

// --version and --help are answered at once, before anything of the program starts, and so is
// an unknown option (refused with code 2): in a fresh home without a display, nothing is
// written and no notice goes to standard error beyond the refusal.
TEST(CommandLine, VersionHelpAndUnknownOptionsAnswerInAFreshHomeAndWriteNothing) {
  const std::string usage = "Usage: pellix [--hidden | --open | --quit] [URL]\n";
  struct Case {
    std::string args;
    std::string starts_with;
    int exit_code = 0;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"--version", "Pellix 1.1.0", 0, ""},
      {"--help", usage, 0, ""},
      {"-h", usage, 0, ""},
      {"--hidden --version", "Pellix 1.1.0", 0, ""},
      {"pellix://meeting/1 --help", usage, 0, ""},
      {"--bogus", "", 2,
       "pellix: unknown option '--bogus'\nTry 'pellix --help' for the options.\n"},
      {"--hidden -x", "", 2, "pellix: unknown option '-x'\nTry 'pellix --help' for the options.\n"},
  };
  for (const Case& c : cases) {
    TempDir scratch;
    TempDir home;
    TempDir runtime;
    // `timeout` ends a program that started instead of answering (the fault this guards).
    Outcome r = run("env -i PATH=/usr/bin:/bin HOME=" + home.path().string() + " XDG_RUNTIME_DIR=" +
                        runtime.path().string() + " timeout 30 " PELLIX_BIN " " + c.args,
                    scratch);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args << ": " << r.err;
    EXPECT_TRUE(r.out.starts_with(c.starts_with)) << c.args << ": " << r.out;
    if (c.exit_code != 0) {
      EXPECT_EQ(r.out, "") << c.args;
    }
    EXPECT_EQ(r.err, c.err) << c.args;
    EXPECT_EQ(entries_in(home.path()), 0u) << c.args;
    EXPECT_EQ(entries_in(runtime.path()), 0u) << c.args;
  }
  TempDir scratch;
  const Outcome version = run(PELLIX_BIN " --version", scratch);
  expect_version_names_the_commit(version.out, scratch);
  // Every option is in the help's list and in the manual page's synopsis and options.
  const Outcome help = run(PELLIX_BIN " --help", scratch);
  const std::string manual = read_text(PELLIX_SOURCE_DIR "/desktop/linux/pellix.1");
  const std::string synopsis = manual.substr(0, manual.find(".SH DESCRIPTION"));
  const std::string options = manual.substr(manual.find(".SH OPTIONS"));
  for (const char* option : {"--hidden", "--open", "--quit", "--help", "--version"}) {
    EXPECT_NE(help.out.find(" " + std::string(option) + " "), std::string::npos) << option;
    std::string roff;  // "--open" is written "\-\-open" in the page
    for (char ch : std::string(option)) roff += ch == '-' ? std::string("\\-") : std::string(1, ch);
    EXPECT_NE(synopsis.find(roff), std::string::npos) << option << " in the synopsis";
    EXPECT_NE(options.find(roff), std::string::npos) << option << " in OPTIONS";
  }
  EXPECT_NE(help.out.find("  -h, --help "), std::string::npos);
}

// A data folder on a read-only mount (a private mount namespace): the start says why and ends
// with code 1, before anything else of the program starts; nothing blames another instance.
TEST(CommandLine, AReadOnlyDataFolderIsNamedAndTheStartEnds) {
  TempDir scratch;
  TempDir home;
  TempDir runtime;
  const fs::path data = home.path() / "data" / "com.pellix.io";
  fs::create_directories(data);
  if (run("unshare -rm true", scratch).exit_code != 0) GTEST_SKIP() << "no user namespaces here";
  Outcome r =
      run("env -i PATH=/usr/bin:/bin HOME=" + home.path().string() + " XDG_DATA_HOME=" +
              (home.path() / "data").string() + " XDG_RUNTIME_DIR=" + runtime.path().string() +
              " timeout 30 unshare -rm sh -c 'mount --bind " + quoted(data) + " " + quoted(data) +
              " && mount -o remount,bind,ro " + quoted(data) + " && exec " PELLIX_BIN "'",
          scratch);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const std::string why =
      "The data folder " + data.string() + " cannot be written: Read-only file system";
  EXPECT_NE(r.err.find("Pellix cannot start. " + why + "\n"), std::string::npos) << r.err;
  EXPECT_NE((r.out + r.err).find("Application failed to start: Configuration error: " + why),
            std::string::npos)
      << r.out << r.err;
  EXPECT_EQ((r.out + r.err).find("Another instance"), std::string::npos);
  EXPECT_EQ(entries_in(data), 0u);
}

class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = prefix_dir_.path();
    Outcome r =
        run("'" PELLIX_CMAKE "' --install '" PELLIX_BUILD_DIR "' --prefix " + quoted(prefix_),
            scratch_);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }

  TempDir scratch_;
  TempDir prefix_dir_;
  fs::path prefix_;
};

TEST_F(Installed, LaysOutTheProgramItsLauncherAndItsIcons) {
  const fs::path program = prefix_ / "bin" / "pellix";
  ASSERT_TRUE(fs::is_regular_file(program));
  EXPECT_NE(fs::status(program).permissions() & fs::perms::others_exec, fs::perms::none);
  Outcome version = run(quoted(program) + " --version", scratch_);
  expect_version_names_the_commit(version.out, scratch_);

  const fs::path entry = prefix_ / "share" / "applications" / kEntry;
  ASSERT_TRUE(fs::is_regular_file(entry));
  Outcome validate = run("desktop-file-validate " + quoted(entry), scratch_);
  EXPECT_EQ(validate.exit_code, 0) << validate.out << validate.err;
  EXPECT_EQ(validate.out + validate.err, "");  // not even a hint

  const std::string text = read_text(entry);
  using shell::plugins::desktop_entry_value;
  EXPECT_EQ(desktop_entry_value(text, "Name"), app_lib::config::kProductName);
  EXPECT_EQ(desktop_entry_value(text, "Exec"), "pellix %u");
  EXPECT_EQ(desktop_entry_value(text, "Icon"), kAppId);
  // The windows' class is the identifier (the GTK backend sets it), so docks match them here.
  EXPECT_EQ(desktop_entry_value(text, "StartupWMClass"), kAppId);
  EXPECT_EQ(desktop_entry_value(text, "NoDisplay"), "");
  EXPECT_FALSE(desktop_entry_value(text, "Categories").empty());
  EXPECT_EQ(desktop_entry_value(text, "MimeType"),
            "x-scheme-handler/pellix;x-scheme-handler/" + kAppId + ";");

  for (unsigned size : {16u, 22u, 24u, 32u, 48u, 64u, 128u, 256u, 512u}) {
    const std::string dir = std::to_string(size) + "x" + std::to_string(size);
    const fs::path icon = prefix_ / "share/icons/hicolor" / dir / "apps" / (kAppId + ".png");
    EXPECT_EQ(png_size(icon), std::make_pair(size, size)) << icon;
  }
}

// What the menu, the dock and the link handling look up: the entry by its id, shown, with its
// icon found by name in the hicolor theme, and the default handler of both schemes.
TEST_F(Installed, DesktopFindsTheLauncherTheIconByNameAndTheSchemeHandler) {
  // The scheme handlers come from the folder's MIME cache, which the package manager's
  // trigger writes after an install (desktop-file-utils); written here the same way.
  const Outcome cached =
      run("update-desktop-database " + quoted(prefix_ / "share" / "applications"), scratch_);
  ASSERT_EQ(cached.exit_code, 0) << cached.err;
  // Set before GIO's first look at the application folders in this process.
  TempDir home;
  pellix_test::ScopedEnv data_dirs("XDG_DATA_DIRS", (prefix_ / "share").string());
  pellix_test::ScopedEnv data_home("XDG_DATA_HOME", (home / "data").string());
  pellix_test::ScopedEnv config_home("XDG_CONFIG_HOME", (home / "config").string());
  pellix_test::ScopedEnv config_dirs("XDG_CONFIG_DIRS", (home / "etc").string());
  // As installed: the program on the PATH, where the entry's TryExec looks for it.
  const char* path_now = std::getenv("PATH");
  pellix_test::ScopedEnv search_path(
      "PATH", (prefix_ / "bin").string() + ":" + (path_now ? path_now : "/usr/bin:/bin"));

  base::GObjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new(kEntry.c_str()));
  ASSERT_TRUE(info) << "no " << kEntry << " in " << prefix_;
  EXPECT_TRUE(g_app_info_should_show(G_APP_INFO(info.get())));
  EXPECT_STREQ(g_desktop_app_info_get_startup_wm_class(info.get()), kAppId.c_str());
  GIcon* icon = g_app_info_get_icon(G_APP_INFO(info.get()));
  ASSERT_TRUE(icon && G_IS_THEMED_ICON(icon));
  const gchar* const* names = g_themed_icon_get_names(G_THEMED_ICON(icon));
  ASSERT_TRUE(names && names[0]);
  EXPECT_EQ(std::string(names[0]), kAppId);
  // The tray menu's Open and Quit, also offered by the launcher (to a running program).
  const gchar* const* actions = g_desktop_app_info_list_actions(info.get());
  std::vector<std::string> action_ids;
  for (; actions && *actions; ++actions) action_ids.emplace_back(*actions);
  EXPECT_EQ(action_ids, (std::vector<std::string>{"Open", "Quit"}));
  for (const auto& [id, label] : std::vector<std::pair<std::string, std::string>>{
           {"Open", "Open Pellix"}, {"Quit", "Quit Completely"}}) {
    base::GCharPtr name(g_desktop_app_info_get_action_name(info.get(), id.c_str()));
    EXPECT_EQ(std::string(name ? name.get() : ""), label) << id;
  }

  for (const std::string& scheme : std::vector<std::string>{"pellix", kAppId}) {
    base::GObjectPtr<GAppInfo> handler(g_app_info_get_default_for_uri_scheme(scheme.c_str()));
    ASSERT_TRUE(handler) << scheme;
    EXPECT_STREQ(g_app_info_get_id(handler.get()), kEntry.c_str()) << scheme;
  }

  base::GObjectPtr<GtkIconTheme> theme(gtk_icon_theme_new());
  const std::string icons = (prefix_ / "share" / "icons").string();
  // The prefix first, then the system's folder with the hicolor theme's index (what a desktop
  // searches when the prefix is /usr: its own folder).
  const gchar* path[] = {icons.c_str(), "/usr/share/icons"};
  gtk_icon_theme_set_search_path(theme.get(), path, 2);
  for (int size : {16, 48, 256}) {
    base::GObjectPtr<GtkIconInfo> found(gtk_icon_theme_lookup_icon(
        theme.get(), kAppId.c_str(), size, static_cast<GtkIconLookupFlags>(0)));
    ASSERT_TRUE(found) << size;
    const std::string dir = std::to_string(size) + "x" + std::to_string(size);
    EXPECT_EQ(fs::path(gtk_icon_info_get_filename(found.get())),
              prefix_ / "share/icons/hicolor" / dir / "apps" / (kAppId + ".png"));
  }
}

// The .deb from the same rules: its Depends come from the binary's libraries, WebKitGTK among
// them, and it holds the installed layout under /usr.
TEST(DebPackage, DependsOnTheBinarysLibrariesAndHoldsTheLayout) {
  TempDir out;
  TempDir scratch;
  Outcome built = run("cd " + quoted(out.path()) +
                          " && '" PELLIX_CPACK "' -G DEB --config '" PELLIX_BUILD_DIR
                          "/CPackConfig.cmake' -B " +
                          quoted(out.path()),
                      scratch);
  ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
  const fs::path deb = out / "pellix_1.1.0_amd64.deb";
  ASSERT_TRUE(fs::is_regular_file(deb)) << built.out;

  auto field = [&](const char* name) {
    Outcome r = run("dpkg-deb -f " + quoted(deb) + " " + name, scratch);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  };
  EXPECT_EQ(field("Package"), "pellix\n");
  EXPECT_EQ(field("Version"), "1.1.0\n");
  const std::string depends = field("Depends");
  for (const char* library : {"libwebkit2gtk-4.1-0", "libgtk-3-0", "libpulse0", "libc6"}) {
    EXPECT_NE(depends.find(library), std::string::npos) << library << " not in " << depends;
  }

  Outcome listed = run("dpkg-deb -c " + quoted(deb), scratch);
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  for (const std::string& file :
       std::vector<std::string>{"./usr/bin/pellix", "./usr/share/applications/" + kEntry,
                                "./usr/share/icons/hicolor/256x256/apps/" + kAppId + ".png"}) {
    EXPECT_NE(listed.out.find(" " + file + "\n"), std::string::npos) << file << " not in\n"
                                                                     << listed.out;
  }
}

// Two packages from one tree and one commit date are the same bytes, and the checks a
// distribution runs find nothing in them: lintian (errors and warnings; its informational tags
// are left to the release build, whose hardening they are about) and the AppStream validator.
TEST(DebPackage, IsTheSameBytesTwiceAndPassesLintianAndAppstream) {
  TempDir first, second, scratch;
  for (const TempDir* out : {&first, &second}) {
    // As scripts/package makes them, at two times: the time may not reach the package.
    Outcome built = run("cd " + quoted(out->path()) + " && umask 022" +
                            " && SOURCE_DATE_EPOCH=1765843200 '" PELLIX_CPACK
                            "' -G DEB --config '" PELLIX_BUILD_DIR "/CPackConfig.cmake' -B " +
                            quoted(out->path()),
                        scratch);
    ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
  }
  const fs::path deb = first / "pellix_1.1.0_amd64.deb";
  ASSERT_TRUE(fs::is_regular_file(deb));
  const std::string bytes = read_text(deb);
  EXPECT_TRUE(bytes == read_text(second / "pellix_1.1.0_amd64.deb"))
      << "two packages of one tree differ";

  Outcome listed = run("TZ=UTC dpkg-deb -c " + quoted(deb), scratch);
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  for (const std::string& file : std::vector<std::string>{
           "./usr/share/doc/pellix/copyright", "./usr/share/doc/pellix/changelog.gz",
           "./usr/share/man/man1/pellix.1.gz",
           "./usr/share/metainfo/" + kAppId + ".metainfo.xml"}) {
    EXPECT_NE(listed.out.find(" " + file + "\n"), std::string::npos) << file << " not in\n"
                                                                     << listed.out;
  }
  // Every entry is root's and dated at the commit (2025-12-16 00:00 UTC here).
  std::size_t lines = 0, dated = 0, owned = 0;
  for (size_t at = 0; at < listed.out.size(); at = listed.out.find('\n', at) + 1) {
    const std::string line = listed.out.substr(at, listed.out.find('\n', at) - at);
    ++lines;
    dated += line.find(" 2025-12-16 00:00 ") != std::string::npos;
    owned += line.find(" root/root ") != std::string::npos;
  }
  EXPECT_EQ(dated, lines) << listed.out;
  EXPECT_EQ(owned, lines) << listed.out;

  if (run("command -v lintian", scratch).exit_code == 0) {
    Outcome lint = run("lintian --fail-on error,warning " + quoted(deb), scratch);
    EXPECT_EQ(lint.exit_code, 0) << lint.out << lint.err;
    EXPECT_EQ(lint.out, "") << lint.err;
  }
  if (run("command -v appstreamcli", scratch).exit_code == 0) {
    TempDir unpacked;
    ASSERT_EQ(run("dpkg-deb -x " + quoted(deb) + " " + quoted(unpacked.path()), scratch).exit_code,
              0);
    // The metainfo, and the launcher and icon it names, as a software centre reads them.
    Outcome valid =
        run("appstreamcli validate-tree --no-net --pedantic " + quoted(unpacked.path()), scratch);
    EXPECT_EQ(valid.exit_code, 0) << valid.out << valid.err;
  }
}

}  // namespace
}  // namespace packaging_test
