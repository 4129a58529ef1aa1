#include "services/updater/updater.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "services/updater/minisign.h"
#include "testing/loopback_server.h"
#include "testing/temp_dir.h"
#include "update_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace app_lib;
using nlohmann::json;

using pellix_test::make_certificate;
using pellix_test::read_file;
using pellix_test::Signer;
using pellix_test::write_file;

constexpr const char* kEndpointPath =
    "/update/pellix/pellix-desktop/{{target}}-{{arch}}/{{current_version}}";
const std::string kPackage = "#!/bin/sh\necho \"new program, restart=$PELLIX_UPDATE_RESTART\"\n";

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    fs::create_directories(dir_ / "install");
    make_certificate(dir_ / "cert.pem", dir_ / "key.pem");
    server_ = std::make_unique<pellix_test::LoopbackServer>((dir_ / "cert.pem").string(),
                                                            (dir_ / "key.pem").string());
    server_->server().Get(R"(/update/pellix/pellix-desktop/.*)",
                          [this](const httplib::Request&, httplib::Response& res) {
                            if (manifest_.is_null()) {
                              res.status = 204;
                            } else {
                              res.set_content(manifest_.dump(), "application/json");
                            }
                          });
    server_->server().Get("/pkg", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(package_served_, "application/octet-stream");
    });
    auto http = platform::HttpClient::create(
        {.connect_timeout = std::chrono::seconds(5), .ca_file = (dir_ / "cert.pem").string()});
    ASSERT_TRUE(http.ok());
    http_ = *http;
    installed_ = dir_ / "install" / "pellix";
    downloads_ = dir_ / "data" / "updates";
    write_file(installed_, "#!/bin/sh\necho old program\n");
    fs::permissions(installed_, fs::perms(0755));
  }
  void TearDown() override { server_.reset(); }

  updater::UpdaterConfig config(const Signer& signer) const {
    return {{server_->base_url() + kEndpointPath}, signer.pubkey_setting(), false};
  }
  updater::UpdaterTarget target() const {
    return {"linux", "x86_64", "1.1.0", installed_, downloads_};
  }
  void offer(const std::string& version, const std::string& signature) {
    manifest_ = {{"version", version},
                 {"notes", "Fixes"},
                 {"pub_date", "2025-02-01T00:00:00Z"},
                 {"url", server_->base_url() + "/pkg"},
                 {"signature", signature}};
  }
  // The install directory holds the one program, unchanged, and no left-over temp file; no
  // download is left, named or open.
  void expect_untouched() {
    EXPECT_EQ(read_file(installed_), "#!/bin/sh\necho old program\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "install"), fs::directory_iterator()), 1);
    expect_no_download_left();
  }
  void expect_no_download_left() {
    if (fs::exists(downloads_)) {
      EXPECT_TRUE(fs::is_empty(downloads_));
    }
    EXPECT_EQ(open_downloads(), 0u);
  }
  // Descriptors of this process on files of the download folder: a package has no name there,
  // so an open one is the only trace it leaves.
  std::size_t open_downloads() const {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      auto target = fs::read_symlink(entry.path(), ec).string();
      if (!ec && target.starts_with(downloads_.string() + "/")) ++count;
    }
    return count;
  }
  // Serves `body` at `path` in 64 KiB pieces; with `cut`, the connection is closed halfway
  // through the announced length.
  void serve_streamed(const std::string& path, std::string content, bool cut = false) {
    auto body = std::make_shared<const std::string>(std::move(content));
    server_->server().Get(path, [body, cut](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body->size(), "application/octet-stream",
                               [body, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                                 if (cut && offset >= body->size() / 2) return false;
                                 sink.write(body->data() + offset, std::min<size_t>(length, 65536));
                                 return true;
                               });
    });
  }

  pellix_test::TempDir temp_;
  fs::path dir_;
  fs::path installed_;
  fs::path downloads_;
  std::unique_ptr<pellix_test::LoopbackServer> server_;
  std::shared_ptr<platform::HttpClient> http_;
  json manifest_;
  std::string package_served_ = kPackage;
  Signer signer_;
};

TEST(UpdaterUnitTest, EndpointAndVersions) {
  updater::UpdaterTarget target{"linux", "x86_64", "1.1.0", {}, {}};
  EXPECT_EQ(updater::fill_endpoint(std::string("https://h") + kEndpointPath, target),
            "https://h/update/pellix/pellix-desktop/linux-x86_64/1.1.0");
  using updater::Version;
  EXPECT_GT(*Version::parse("1.2.0"), *Version::parse("1.1.0"));
  EXPECT_GT(*Version::parse("v1.10.0"), *Version::parse("1.9.9"));
  EXPECT_LT(*Version::parse("1.2.0-beta.2"), *Version::parse("1.2.0"));
  EXPECT_LT(*Version::parse("1.2.0-beta.2"), *Version::parse("1.2.0-beta.10"));
  EXPECT_EQ(*Version::parse("1.2.0+build.5"), *Version::parse("1.2.0"));
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "a.b.c", "1.2.3-"}) {
    EXPECT_FALSE(Version::parse(bad)) << bad;
  }
}

TEST_F(UpdaterTest, NoUpdateOnNoContentOrOlderVersion) {
  auto updater = updater::Updater::create(config(signer_), target(), http_);
  ASSERT_TRUE(updater.ok()) << updater.error();
  auto none = updater->check();
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(server_->requests().at(0).path, "/update/pellix/pellix-desktop/linux-x86_64/1.1.0");

  for (const char* version : {"1.1.0", "1.0.9", "1.1.0-rc.1"}) {
    offer(version, signer_.signature_setting(kPackage));
    auto older = updater->check();
    ASSERT_TRUE(older.ok()) << older.error();
    EXPECT_FALSE(older->has_value()) << version;
  }
}

TEST_F(UpdaterTest, NewerSignedPackageInstallsAndRestartsIntoIt) {
  offer("1.2.0", signer_.signature_setting(kPackage));
  auto updater = updater::Updater::create(config(signer_), target(), http_);
  ASSERT_TRUE(updater.ok());
  auto found = updater->check();
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_TRUE(found->has_value());
  const updater::Update& update = **found;
  EXPECT_EQ(update.current_version, "1.1.0");
  EXPECT_EQ(update.version, "1.2.0");
  EXPECT_EQ(update.body, "Fixes");

  std::uint64_t received = 0;
  std::vector<updater::DownloadEvent::Kind> kinds;
  auto installed = updater->download_and_install(update, [&](const updater::DownloadEvent& e) {
    if (kinds.empty() || kinds.back() != e.kind) kinds.push_back(e.kind);
    received += e.chunk_length;
  });
  ASSERT_TRUE(installed.ok()) << installed.error();
  using Kind = updater::DownloadEvent::Kind;
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::started, Kind::progress, Kind::finished}));
  EXPECT_EQ(received, kPackage.size());
  EXPECT_EQ(read_file(installed_), kPackage);
  EXPECT_EQ(fs::status(installed_).permissions() & fs::perms::all, fs::perms(0755));
  for (const auto& sent : server_->requests()) {
    if (sent.path == "/pkg") {
      EXPECT_EQ(sent.header("Accept-Encoding"), "");
    }
  }

  // The restart brings the installed program back, marked as a restart after an update.
  ::unsetenv("PELLIX_UPDATE_RESTART");
  std::string output;
  bool released = false;
  updater::restart_after_update({
      .release_single_instance = [&] { released = true; },
      .restart =
          [&](const std::vector<std::string>& environment) {
            ASSERT_TRUE(released);
            ASSERT_EQ(environment, std::vector<std::string>{"PELLIX_UPDATE_RESTART=1"});
            FILE* child =
                ::popen(("env " + environment[0] + " " + installed_.string()).c_str(), "r");
            ASSERT_NE(child, nullptr);
            char buffer[256];
            while (std::fgets(buffer, sizeof(buffer), child)) output += buffer;
            ::pclose(child);
          },
  });
  ::unsetenv("PELLIX_UPDATE_RESTART");
  EXPECT_EQ(output, "new program, restart=1\n");
}

TEST_F(UpdaterTest, PackagesFailingAnyCheckLeaveTheProgramUntouched) {
  Signer other;
  Signer same_id_other_key;
  same_id_other_key.key_id = signer_.key_id;
  std::string good = signer_.signature_of(kPackage, Signer::release_comment());
  std::string forged_comment = good;
  forged_comment.replace(forged_comment.find("timestamp:1"), 11, "timestamp:2");
  struct Case {
    const char* name;
    std::string served;
    std::string signature;
    const char* reason;
    std::string offered_version = "1.2.0";
  };
  std::vector<Case> cases = {
      {"tampered package", kPackage + "rm -rf /\n", minisign::base64_encode(good),
       "signature verification failed"},
      {"signed by another key", kPackage, other.signature_setting(kPackage), "key id mismatch"},
      {"another key with our key id", kPackage, same_id_other_key.signature_setting(kPackage),
       "signature verification failed"},
      {"trusted comment changed", kPackage, minisign::base64_encode(forged_comment),
       "trusted comment signature verification failed"},
      {"not a signature", kPackage, "bm90IGEgc2lnbmF0dXJl", "invalid package signature"},
      // An old signed release offered again as a newer version.
      {"replayed under a new version", kPackage,
       signer_.signature_setting(kPackage, Signer::release_comment("1.0.0")),
       "signed version 1.0.0 is not the offered 99.0.0", "99.0.0"},
      {"signed for another file", kPackage,
       signer_.signature_setting(kPackage, Signer::release_comment("1.2.0", "other.AppImage")),
       "signed file other.AppImage is not the offered pkg"},
      {"comment without version", kPackage,
       signer_.signature_setting(kPackage, "timestamp:1\tfile:pkg"),
       "trusted comment does not name the version and the file"},
      {"two versions", kPackage,
       signer_.signature_setting(kPackage, Signer::release_comment() + "\tversion:99.0.0"),
       "trusted comment names two versions", "99.0.0"},
  };
  auto updater = updater::Updater::create(config(signer_), target(), http_);
  ASSERT_TRUE(updater.ok());
  for (const auto& c : cases) {
    package_served_ = c.served;
    offer(c.offered_version, c.signature);
    auto found = updater->check();
    ASSERT_TRUE(found.ok() && found->has_value()) << c.name;
    auto installed = updater->download_and_install(**found);
    ASSERT_FALSE(installed.ok()) << c.name;
    EXPECT_NE(installed.error().find(c.reason), std::string::npos)
        << c.name << ": " << installed.error();
    expect_untouched();
  }
}

// Install checks again on its own: a downloaded package changed on disk afterwards, or offered
// under an update it was not signed for, is refused and nothing is replaced.
TEST_F(UpdaterTest, InstallChecksThePackageAgain) {
  offer("1.2.0", signer_.signature_setting(kPackage));
  auto updater = updater::Updater::create(config(signer_), target(), http_);
  ASSERT_TRUE(updater.ok());
  auto found = updater->check();
  ASSERT_TRUE(found.ok() && found->has_value());
  auto package = updater->download(**found);
  ASSERT_TRUE(package.ok()) << package.error();
  EXPECT_EQ(package->size(), kPackage.size());

  updater::Update older = **found;
  older.version = "1.0.0";
  auto refused = updater->install(older, *package);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("not newer"), std::string::npos) << refused.error();

  ASSERT_EQ(::pwrite(package->fd(), "X", 1, 3), 1);
  refused = updater->install(**found, *package);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("signature verification failed"), std::string::npos)
      << refused.error();
  EXPECT_EQ(read_file(installed_), "#!/bin/sh\necho old program\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "install"), fs::directory_iterator()), 1);
  package = base::Err(std::string("released"));
  expect_no_download_left();
}

// A program in a folder this user cannot write (a system package under /usr/bin) is left to
// the package manager: the check still offers the update, install and download_and_install
// answer the package manager's way, and nothing is replaced or downloaded for it.
TEST_F(UpdaterTest, ProgramInAFolderTheUserCannotWriteIsLeftToThePackageManager) {
  offer("1.2.0", signer_.signature_setting(kPackage));
  auto updater = updater::Updater::create(config(signer_), target(), http_);
  ASSERT_TRUE(updater.ok());
  auto found = updater->check();
  ASSERT_TRUE(found.ok() && found->has_value()) << (found.ok() ? "" : found.error());
  auto package = updater->download(**found);  // the pages' background download still works
  ASSERT_TRUE(package.ok()) << package.error();
  const auto downloads_before = [&] {
    std::size_t n = 0;
    for (const auto& sent : server_->requests()) n += sent.path == "/pkg";
    return n;
  }();

  // As /usr/bin: traversable, not writable. Root writes anywhere, so the attempts run in a
  // child that has given its privileges up.
  fs::permissions(dir_, fs::perms(0755));
  fs::permissions(dir_ / "install", fs::perms(0555));
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(3);
    }
    auto installed = updater->install(**found, *package);
    auto both = updater->download_and_install(**found);
    std::string text = (installed.ok() ? std::string("ok") : installed.error()) + "\n" +
                       (both.ok() ? std::string("ok") : both.error()) + "\n";
    ssize_t written = ::write(out[1], text.data(), text.size());
    ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 4);
  }
  ::close(out[1]);
  std::string answers;
  char buffer[1024];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) answers.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  fs::permissions(dir_ / "install", fs::perms(0755));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const std::string expected =
      installed_.string() + " cannot be replaced: " + (dir_ / "install").string() +
      " is not writable by this user, so the program belongs to the system's "
      "package manager. Nothing was changed. Install version 1.2.0 with the "
      "package manager instead, for example: sudo apt install ./pellix_1.2.0_amd64.deb";
  EXPECT_EQ(answers, expected + "\n" + expected + "\n");
  EXPECT_EQ(read_file(installed_), "#!/bin/sh\necho old program\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "install"), fs::directory_iterator()), 1);
  std::size_t downloads_after = 0;
  for (const auto& sent : server_->requests()) downloads_after += sent.path == "/pkg";
  EXPECT_EQ(downloads_after, downloads_before);

  // Writable again, the same package installs.
  ASSERT_TRUE(updater->install(**found, *package).ok());
  EXPECT_EQ(read_file(installed_), kPackage);
}

// A program the package manager's records list is never replaced, even from a folder this
// process may write (as root writes /usr/bin): the records are asked through `dpkg -S`, here a
// stand-in dpkg first on the PATH. Only a record of exactly that path counts.
TEST_F(UpdaterTest, ProgramThePackageManagerListsIsNeverReplaced) {
  struct Case {
    const char* why;
    std::string dpkg;  // the stand-in's body, given "-S <path>"
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"listed", "[ \"$1\" = -S ] || exit 2\necho \"pellix: $2\"\n", false},
      {"not listed", "echo \"dpkg-query: no path found matching pattern $2\" >&2\nexit 1\n", true},
      {"another path of the pattern", "echo \"pellix: $2-old\"\n", true},
      {"only diverted", "echo \"diversion by x from: $2\"\necho \"diversion by x to: $2.y\"\n",
       true},
  };
  offer("1.2.0", signer_.signature_setting(kPackage));
  auto updater = updater::Updater::create(config(signer_), target(), http_);
  ASSERT_TRUE(updater.ok());
  auto found = updater->check();
  ASSERT_TRUE(found.ok() && found->has_value());
  auto package = updater->download(**found);
  ASSERT_TRUE(package.ok()) << package.error();
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  const char* path_now = std::getenv("PATH");
  pellix_test::ScopedEnv path("PATH", bin.string() + ":" + (path_now ? path_now : "/usr/bin:/bin"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    write_file(bin / "dpkg", "#!/bin/sh\n" + c.dpkg);
    fs::permissions(bin / "dpkg", fs::perms(0755));
    write_file(installed_, "#!/bin/sh\necho old program\n");
    auto installed = updater->install(**found, *package);
    EXPECT_EQ(installed.ok(), c.replaced) << (installed.ok() ? "" : installed.error());
    EXPECT_EQ(read_file(installed_), c.replaced ? kPackage : "#!/bin/sh\necho old program\n");
    if (!c.replaced) {
      EXPECT_EQ(installed.error(),
                installed_.string() +
                    " cannot be replaced: it is a file of the package pellix, so the program "
                    "belongs to the system's package manager. Nothing was changed. Install "
                    "version 1.2.0 with the package manager instead, for example: sudo apt "
                    "install ./pellix_1.2.0_amd64.deb");
    }
  }

  // Under /usr the package manager owns the program even without a record; /usr/local is the
  // administrator's own.
  const auto none = [](const fs::path&) { return std::optional<std::string>(); };
  auto usr = updater::check_replaceable("/usr/bin/pellix", target(), "1.2.0", none);
  ASSERT_FALSE(usr.ok());
  EXPECT_NE(usr.error().find("/usr/bin/pellix cannot be replaced: it is under /usr, so the program "
                             "belongs to the system's package manager."),
            std::string::npos)
      << usr.error();
  EXPECT_FALSE(
      updater::check_replaceable("/usr/../usr/lib/pellix/pellix", target(), "1.2.0", none).ok());
  if (::access("/usr/local/bin", W_OK) == 0) {
    EXPECT_TRUE(updater::check_replaceable("/usr/local/bin/pellix", target(), "1.2.0", none).ok());
  }
}

// A large package is streamed to an unnamed file in the private download folder, verified
// there, and installed intact; the file goes with the package.
TEST_F(UpdaterTest, LargePackageArrivesIntactThroughAPrivateFile) {
  std::string large(32u << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<char>((i * 7 + i / 65536) & 0xff);
  serve_streamed("/large", large);
  fs::create_directories(downloads_);
  fs::permissions(downloads_, fs::perms(0755));  // a looser folder is tightened
  offer("1.2.0", signer_.signature_setting(large, Signer::release_comment("1.2.0", "large")));
  manifest_["url"] = server_->base_url() + "/large";
  auto updater = updater::Updater::create(config(signer_), target(), http_);
  ASSERT_TRUE(updater.ok());
  auto found = updater->check();
  ASSERT_TRUE(found.ok() && found->has_value());

  std::uint64_t received = 0;
  std::optional<std::uint64_t> announced;
  auto package = updater->download(**found, [&](const updater::DownloadEvent& e) {
    if (e.kind == updater::DownloadEvent::Kind::started) announced = e.content_length;
    received += e.chunk_length;
  });
  ASSERT_TRUE(package.ok()) << package.error();
  EXPECT_EQ(announced, large.size());
  EXPECT_EQ(received, large.size());
  EXPECT_EQ(package->size(), large.size());
  EXPECT_EQ(fs::status(downloads_).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_TRUE(fs::is_empty(downloads_));  // no name to find or open
  EXPECT_EQ(open_downloads(), 1u);

  auto installed = updater->install(**found, *package);
  ASSERT_TRUE(installed.ok()) << installed.error();
  std::string installed_bytes(large.size() + 1, '\0');
  std::ifstream(installed_, std::ios::binary).read(installed_bytes.data(), large.size() + 1);
  installed_bytes.resize(fs::file_size(installed_));
  EXPECT_TRUE(installed_bytes == large) << "installed " << installed_bytes.size() << " bytes";
  EXPECT_EQ(fs::status(installed_).permissions() & fs::perms::all, fs::perms(0755));
  package = base::Err(std::string("released"));
  expect_no_download_left();
}

// A download that fails in any way leaves no file, named or open, and installs nothing.
TEST_F(UpdaterTest, FailedDownloadsLeaveNoFileAndInstallNothing) {
  const std::string body(2u << 20, 'p');
  serve_streamed("/cut", body, /*cut=*/true);
  serve_streamed("/whole", body);
  server_->server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("not here", "text/plain");
  });
  struct Case {
    const char* name;
    const char* path;
    std::uint64_t cap;
    const char* reason;
  };
  const Case cases[] = {
      {"cut connection", "/cut", updater::kMaxPackageBytes, "download failed"},
      {"over the cap", "/whole", (1u << 20), "answer too large"},
      {"not found", "/missing", updater::kMaxPackageBytes, "download answered 404"},
      {"wrong signature", "/whole", updater::kMaxPackageBytes, "signature verification failed"},
  };
  for (const auto& c : cases) {
    std::string file = std::string(c.path).substr(1);
    offer("1.2.0", signer_.signature_setting(body + "x", Signer::release_comment("1.2.0", file)));
    if (std::string(c.name) != "wrong signature") {
      manifest_["signature"] =
          signer_.signature_setting(body, Signer::release_comment("1.2.0", file));
    }
    manifest_["url"] = server_->base_url() + c.path;
    auto limited = target();
    limited.max_package_bytes = c.cap;
    auto updater = updater::Updater::create(config(signer_), limited, http_);
    ASSERT_TRUE(updater.ok());
    auto found = updater->check();
    ASSERT_TRUE(found.ok() && found->has_value()) << c.name;
    bool finished = false;
    auto installed = updater->download_and_install(**found, [&](const updater::DownloadEvent& e) {
      finished = finished || e.kind == updater::DownloadEvent::Kind::finished;
    });
    ASSERT_FALSE(installed.ok()) << c.name;
    EXPECT_NE(installed.error().find(c.reason), std::string::npos)
        << c.name << ": " << installed.error();
    EXPECT_FALSE(finished) << c.name;
    expect_untouched();
  }

  // A disk that takes no more (here: a file size limit) fails the download with the reason.
  offer("1.2.0", signer_.signature_setting(body, Signer::release_comment("1.2.0", "whole")));
  manifest_["url"] = server_->base_url() + "/whole";
  auto updater = updater::Updater::create(config(signer_), target(), http_);
  ASSERT_TRUE(updater.ok());
  auto found = updater->check();
  ASSERT_TRUE(found.ok() && found->has_value());
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 1u << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto full = updater->download_and_install(**found);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(full.ok());
  EXPECT_NE(full.error().find("cannot store the download"), std::string::npos) << full.error();
  expect_untouched();
}

// The download folder must be ours: a link in its place is refused before anything is fetched.
TEST_F(UpdaterTest, ALinkInPlaceOfTheDownloadFolderIsRefused) {
  fs::create_directories(dir_ / "data");
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", downloads_);
  offer("1.2.0", signer_.signature_setting(kPackage));
  auto updater = updater::Updater::create(config(signer_), target(), http_);
  ASSERT_TRUE(updater.ok());
  auto found = updater->check();
  ASSERT_TRUE(found.ok() && found->has_value());
  auto refused = updater->download(**found);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("cannot open the download folder"), std::string::npos)
      << refused.error();
  for (const auto& sent : server_->requests()) EXPECT_NE(sent.path, "/pkg");
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

// Bodies are capped per request as they arrive; packages are fetched without transparent
// decompression, so what is received is what is held.
TEST(HttpClientCaps, BodiesOverTheCapFailAndPackagesAskForNoCompression) {
  pellix_test::LoopbackServer server;
  server.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(platform::kDefaultMaxBody + 1, 'x'), "application/json");
  });
  auto http = platform::HttpClient::create({});
  ASSERT_TRUE(http.ok());
  platform::HttpRequest request;
  request.url = server.base_url() + "/big";
  auto big = (*http)->send(request);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().kind, platform::HttpError::Kind::too_large);
  EXPECT_NE(big.error().message.find("answer too large"), std::string::npos) << big.error().message;
  request.max_body = platform::kDefaultMaxBody + 1;
  auto fits = (*http)->send(request);
  ASSERT_TRUE(fits.ok()) << fits.error().message;
  EXPECT_EQ(fits->body.size(), platform::kDefaultMaxBody + 1);
  EXPECT_FALSE(server.requests().back().header("Accept-Encoding").empty());
  request.accept_compressed = false;
  ASSERT_TRUE((*http)->send(request).ok());
  EXPECT_TRUE(server.requests().back().header("Accept-Encoding").empty());
}

TEST(UpdaterUnitTest, PackageFileNameIsTheLastPathSegment) {
  EXPECT_EQ(updater::package_file_name("https://h/a/b/pellix_1.2.0.AppImage?x=1#f"),
            "pellix_1.2.0.AppImage");
  EXPECT_EQ(updater::package_file_name("https://h/pkg"), "pkg");
  EXPECT_EQ(updater::package_file_name("https://h"), "");
  EXPECT_EQ(updater::package_file_name("https://h/dir/"), "");
}

TEST_F(UpdaterTest, PlainHttpIsRefused) {
  auto plain = config(signer_);
  plain.endpoints = {"http://127.0.0.1:" + std::to_string(server_->port()) + kEndpointPath};
  auto refused = updater::Updater::create(plain, target(), http_);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("HTTPS"), std::string::npos);

  // An HTTPS answer pointing at a plain-HTTP package is refused before anything is fetched.
  offer("1.2.0", signer_.signature_setting(kPackage));
  manifest_["url"] = "http://127.0.0.1:" + std::to_string(server_->port()) + "/pkg";
  auto updater = updater::Updater::create(config(signer_), target(), http_);
  ASSERT_TRUE(updater.ok());
  auto found = updater->check();
  ASSERT_FALSE(found.ok());
  EXPECT_NE(found.error().find("HTTPS"), std::string::npos);
  expect_untouched();
}

// Verification over a file gives what verification over its bytes gives, for a prehashed
// signature read in pieces and for one over the data itself (mapped), and sees a changed byte.
TEST(MinisignFile, VerifiesOverTheWholeFileInBothForms) {
  pellix_test::TempDir temp;
  Signer signer;
  auto key = minisign::decode_public_key(signer.pubkey_setting());
  ASSERT_TRUE(key.ok());
  for (std::size_t size : {std::size_t{0}, std::size_t{(3u << 20) + 17}}) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 29);
    const fs::path path = temp.path() / "data";
    write_file(path, data);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);

    auto prehashed = minisign::parse_signature(signer.signature_of(data, "c"));
    ASSERT_TRUE(prehashed.ok());
    minisign::Signature whole = *prehashed;  // over the data itself
    whole.prehashed = false;
    crypto_sign_detached(whole.signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         signer.secret_key);
    std::string global =
        std::string(reinterpret_cast<const char*>(whole.signature.data()), 64) + "c";
    crypto_sign_detached(whole.global_signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                         signer.secret_key);
    for (const auto& signature : {*prehashed, whole}) {
      EXPECT_TRUE(minisign::verify(*key, signature, data).ok()) << size;
      auto verified = minisign::verify_file(*key, signature, fd);
      EXPECT_TRUE(verified.ok()) << size << ": " << verified.error();
    }
    ASSERT_EQ(::pwrite(fd, "!", 1, static_cast<off_t>(size)), 1);  // one byte more
    for (const auto& signature : {*prehashed, whole}) {
      auto refused = minisign::verify_file(*key, signature, fd);
      ASSERT_FALSE(refused.ok()) << size;
      EXPECT_EQ(refused.error(), "signature verification failed");
    }
    ::close(fd);
  }
}

TEST_F(UpdaterTest, VerifiesSignaturesOfTheMinisignTool) {
  if (std::system("command -v minisign >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "minisign not installed";
  auto pub = dir_ / "key.pub", sec = dir_ / "key.sec", data = dir_ / "package";
  write_file(data, kPackage);
  std::string make = "minisign -G -W -p " + pub.string() + " -s " + sec.string() + " >/dev/null";
  std::string sign =
      "minisign -S -s " + sec.string() + " -m " + data.string() + " -t 'tool signed' >/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  ASSERT_EQ(std::system(sign.c_str()), 0);
  auto key = minisign::parse_public_key(read_file(pub));
  ASSERT_TRUE(key.ok()) << key.error();
  auto signature = minisign::parse_signature(read_file(dir_ / "package.minisig"));
  ASSERT_TRUE(signature.ok()) << signature.error();
  EXPECT_TRUE(signature->prehashed);
  EXPECT_EQ(signature->trusted_comment, "tool signed");
  EXPECT_TRUE(minisign::verify(*key, *signature, kPackage).ok());
  EXPECT_FALSE(minisign::verify(*key, *signature, kPackage + " ").ok());
  // The updater's settings form: base64 of the key file decodes to the same key.
  auto from_setting = minisign::decode_public_key(minisign::base64_encode(read_file(pub)));
  ASSERT_TRUE(from_setting.ok());
  EXPECT_EQ(from_setting->key, key->key);
}

}  // namespace
