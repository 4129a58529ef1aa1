// The updater and resources plug-ins as the pages call them: through the headless shell, the
// program's real access table, and a loopback HTTPS update server.
#include "services/updater/updater_plugin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/headless_app.h"
#include "testing/eventually.h"
#include "testing/loopback_server.h"
#include "testing/temp_dir.h"
#include "update_fixture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pellix_test::read_file;
using pellix_test::write_file;

constexpr const char* kEndpointPath =
    "/update/pellix/pellix-desktop/{{target}}-{{arch}}/{{current_version}}";
const std::string kOldProgram = "#!/bin/sh\necho old program\n";
const std::string kPackage = "#!/bin/sh\necho new program\n" + std::string(200000, '#') + "\n";

class UpdaterPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    fs::create_directories(dir_ / "install");
    pellix_test::make_certificate(dir_ / "cert.pem", dir_ / "key.pem");
    server_ = std::make_unique<pellix_test::LoopbackServer>((dir_ / "cert.pem").string(),
                                                            (dir_ / "key.pem").string());
    server_->server().Get(R"(/update/pellix/pellix-desktop/.*)",
                          [this](const httplib::Request&, httplib::Response& res) {
                            if (manifest_.is_null())
                              res.status = 204;
                            else
                              res.set_content(manifest_.dump(), "application/json");
                          });
    server_->server().Get("/pkg", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(served_, "application/octet-stream");
    });
    installed_ = dir_ / "install" / "pellix";
    write_file(installed_, kOldProgram);
    fs::permissions(installed_, fs::perms(0755));

    auto http = platform::HttpClient::create(
        {.connect_timeout = std::chrono::seconds(5), .ca_file = (dir_ / "cert.pem").string()});
    ASSERT_TRUE(http.ok());
    data_home_ =
        std::make_unique<pellix_test::ScopedEnv>("XDG_DATA_HOME", (dir_ / "share").string());
    shell::Context context = pellix_test::four_window_context();
    context.plugin_config["updater"]["endpoints"] =
        json::array({server_->base_url() + kEndpointPath});
    context.plugin_config["updater"]["pubkey"] = signer_.pubkey_setting();
    app_ = std::make_unique<pellix_test::HeadlessApp>(
        std::move(context), [&](shell::Builder& builder) {
          builder.plugin(app_lib::updater::updater_plugin(*http, installed_));
          builder.plugin(app_lib::updater::resources_plugin());
        });
    ASSERT_TRUE(app_->ok()) << app_->error();
  }
  void TearDown() override {
    app_.reset();
    server_.reset();
    data_home_.reset();
  }
  // Descriptors on files of the download folder: packages have no name there.
  std::size_t open_downloads() const {
    const std::string folder = (app_->handle().paths().data / "updates").string() + "/";
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(entry.path(), ec).string().starts_with(folder)) ++count;
    }
    return count;
  }

  void offer(const std::string& version, const std::string& signed_bytes) {
    manifest_ = {{"version", version},
                 {"notes", "Fixes"},
                 {"pub_date", "2025-02-01T00:00:00Z"},
                 {"url", server_->base_url() + "/pkg"},
                 {"signature", signer_.signature_setting(signed_bytes)}};
  }
  // Checks from `label` and answers the offered update's rid.
  std::uint32_t check_offered(const std::string& label = "main") {
    auto found = app_->invoke(label, "plugin:updater|check");
    EXPECT_TRUE(found.ok) << found.error;
    EXPECT_TRUE(found.value.is_object()) << found.value.dump();
    return found.value.value("rid", 0u);
  }
  void listen(const std::string& label, const std::string& event) {
    auto listening = app_->controller().listen(label, event).get();
    ASSERT_TRUE(listening.ok) << listening.error;
  }
  std::vector<json> progress_of(const std::string& label, const std::string& event) {
    std::vector<json> out;
    for (const auto& delivery : app_->controller().received(label)) {
      if (delivery.event == event) out.push_back(delivery.payload);
    }
    return out;
  }
  void expect_untouched() {
    EXPECT_EQ(read_file(installed_), kOldProgram);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "install"), fs::directory_iterator()), 1);
  }

  pellix_test::TempDir temp_;
  fs::path dir_;
  fs::path installed_;
  std::unique_ptr<pellix_test::ScopedEnv> data_home_;
  pellix_test::Signer signer_;
  std::unique_ptr<pellix_test::LoopbackServer> server_;
  json manifest_;
  std::string served_ = kPackage;
  std::unique_ptr<pellix_test::HeadlessApp> app_;
};

TEST_F(UpdaterPluginTest, CheckAnswersNullOrTheUpdatesMetadata) {
  auto none = app_->invoke("main", "plugin:updater|check");
  ASSERT_TRUE(none.ok) << none.error;
  EXPECT_TRUE(none.value.is_null());
  EXPECT_EQ(server_->requests().at(0).path, "/update/pellix/pellix-desktop/linux-x86_64/1.1.0");

  offer("1.2.0", kPackage);
  // Every window may check (the forced-update dialog and the button live in different pages).
  auto found = app_->invoke("overlay", "plugin:updater|check");
  ASSERT_TRUE(found.ok) << found.error;
  const json& update = found.value;
  ASSERT_TRUE(update.is_object());
  EXPECT_GT(update.at("rid").get<std::uint64_t>(), 0u);
  EXPECT_EQ(update.at("currentVersion"), "1.1.0");
  EXPECT_EQ(update.at("version"), "1.2.0");
  EXPECT_EQ(update.at("date"), "2025-02-01T00:00:00Z");
  EXPECT_EQ(update.at("body"), "Fixes");
  EXPECT_EQ(update.at("rawJson"), manifest_);

  // A second check hands out a new handle.
  EXPECT_NE(check_offered(), update.at("rid").get<std::uint32_t>());

  // A check that fails answers the updater's error text.
  manifest_ = {{"version", "1.2.0"}};
  auto broken = app_->invoke("main", "plugin:updater|check");
  ASSERT_FALSE(broken.ok);
  EXPECT_NE(broken.error.find("lacks version, url or signature"), std::string::npos)
      << broken.error;
}

TEST_F(UpdaterPluginTest, DownloadAndInstallStreamsProgressToTheCallingPage) {
  offer("1.2.0", kPackage);
  std::uint32_t rid = check_offered();
  listen("main", "update-progress-1");
  // Another window listening under the same name gets nothing: the channel is the caller's.
  listen("overlay", "update-progress-1");

  auto installed = app_->invoke("main", "plugin:updater|download_and_install",
                                json{{"onEvent", {{"event", "update-progress-1"}}}, {"rid", rid}});
  ASSERT_TRUE(installed.ok) << installed.error;
  EXPECT_TRUE(installed.value.is_null());
  EXPECT_EQ(read_file(installed_), kPackage);

  // Delivered before the answer, in order: Started with the length, Progress pieces adding up
  // to it, Finished last.
  auto events = progress_of("main", "update-progress-1");
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(),
            (json{{"event", "Started"}, {"data", {{"contentLength", kPackage.size()}}}}));
  EXPECT_EQ(events.back(), (json{{"event", "Finished"}}));
  std::uint64_t total = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i].at("event"), "Progress") << events[i].dump();
    total += events[i].at("data").at("chunkLength").get<std::uint64_t>();
  }
  EXPECT_EQ(total, kPackage.size());
  EXPECT_TRUE(progress_of("overlay", "update-progress-1").empty());
}

TEST_F(UpdaterPluginTest, DownloadThenInstallByResourceIds) {
  offer("1.2.0", kPackage);
  std::uint32_t rid = check_offered();
  listen("main", "dl");
  auto downloaded = app_->invoke("main", "plugin:updater|download",
                                 json{{"onEvent", {{"event", "dl"}}}, {"rid", rid}});
  ASSERT_TRUE(downloaded.ok) << downloaded.error;
  ASSERT_TRUE(downloaded.value.is_number_unsigned()) << downloaded.value.dump();
  auto bytes_rid = downloaded.value.get<std::uint32_t>();
  EXPECT_EQ(progress_of("main", "dl").back(), (json{{"event", "Finished"}}));
  expect_untouched();               // download alone installs nothing
  EXPECT_EQ(open_downloads(), 1u);  // held as a file, not as bytes

  // The two ids are not interchangeable.
  auto swapped = app_->invoke("main", "plugin:updater|install",
                              json{{"updateRid", bytes_rid}, {"bytesRid", rid}});
  ASSERT_FALSE(swapped.ok);
  EXPECT_EQ(swapped.error, "resource id " + std::to_string(bytes_rid) + " is not an update");

  auto installed = app_->invoke("main", "plugin:updater|install",
                                json{{"updateRid", rid}, {"bytesRid", bytes_rid}});
  ASSERT_TRUE(installed.ok) << installed.error;
  EXPECT_EQ(read_file(installed_), kPackage);
}

TEST_F(UpdaterPluginTest, TamperedPackageIsRefusedAndNothingReplaced) {
  offer("1.2.0", kPackage);
  served_ = kPackage + "rm -rf ~\n";
  std::uint32_t rid = check_offered();
  listen("main", "progress");
  for (const char* command : {"plugin:updater|download_and_install", "plugin:updater|download"}) {
    auto refused =
        app_->invoke("main", command, json{{"onEvent", {{"event", "progress"}}}, {"rid", rid}});
    ASSERT_FALSE(refused.ok) << command;
    EXPECT_NE(refused.error.find("signature verification failed"), std::string::npos)
        << refused.error;
    expect_untouched();
  }
  // The bytes were never accepted, so the page was never told the download finished.
  for (const auto& event : progress_of("main", "progress"))
    EXPECT_NE(event.at("event"), "Finished");
}

TEST_F(UpdaterPluginTest, ResourcesCloseReleasesTheUpdateAndItsBytes) {
  offer("1.2.0", kPackage);
  std::uint32_t rid = check_offered();
  auto downloaded = app_->invoke("main", "plugin:updater|download",
                                 json{{"onEvent", {{"event", "dl"}}}, {"rid", rid}});
  ASSERT_TRUE(downloaded.ok) << downloaded.error;
  auto bytes_rid = downloaded.value.get<std::uint32_t>();

  EXPECT_EQ(open_downloads(), 1u);
  auto closed = app_->invoke("main", "plugin:resources|close", json{{"rid", rid}});
  ASSERT_TRUE(closed.ok) << closed.error;
  EXPECT_TRUE(closed.value.is_null());
  // The package's file went with it (a download thread may let go of it a moment later).
  EXPECT_TRUE(pellix_test::eventually([&] { return open_downloads() == 0; })) << open_downloads();
  // Closing the update released its bytes as well; closing again is an error.
  for (std::uint32_t id : {rid, bytes_rid}) {
    auto again = app_->invoke("main", "plugin:resources|close", json{{"rid", id}});
    ASSERT_FALSE(again.ok);
    EXPECT_EQ(again.error, "resource id " + std::to_string(id) + " is not open");
  }
  auto gone = app_->invoke("main", "plugin:updater|download_and_install",
                           json{{"onEvent", {{"event", "dl"}}}, {"rid", rid}});
  ASSERT_FALSE(gone.ok);
  EXPECT_EQ(gone.error, "resource id " + std::to_string(rid) + " is not open");
  expect_untouched();
}

TEST_F(UpdaterPluginTest, RefusedArguments) {
  offer("1.2.0", kPackage);
  std::uint32_t rid = check_offered();
  struct Case {
    const char* command;
    json args;
    const char* key;
  };
  const Case cases[] = {
      {"plugin:updater|download", {{"rid", rid}}, "onEvent"},
      {"plugin:updater|download",
       {{"onEvent", {{"event", "Not A Name"}}}, {"rid", rid}},
       "onEvent"},
      {"plugin:updater|download_and_install", {{"onEvent", "progress"}, {"rid", rid}}, "onEvent"},
      {"plugin:updater|download_and_install", {{"onEvent", {{"event", "p"}}}, {"rid", -1}}, "rid"},
      {"plugin:updater|install", {{"updateRid", rid}}, "bytesRid"},
      {"plugin:resources|close", json::object(), "rid"},
  };
  for (const auto& c : cases) {
    auto refused = app_->invoke("main", c.command, c.args);
    ASSERT_FALSE(refused.ok) << c.command << " " << c.args.dump();
    EXPECT_NE(refused.error.find(std::string("invalid args `") + c.key + "`"), std::string::npos)
        << refused.error;
  }
  // Commands the capability does not grant are refused before the plug-in sees them.
  auto unknown = app_->invoke("main", "plugin:updater|nonexistent");
  ASSERT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.error, "Command plugin:updater|nonexistent not allowed by ACL");
  expect_untouched();
}

}  // namespace
