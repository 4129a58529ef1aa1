// The updater: asks the update endpoint whether a newer release is offered, downloads the
// package, and replaces the installed program with it; plus the start-up version and update
// check and the restart after an update.
//
// A package is accepted only when (1) it came over HTTPS, like the endpoint's answer, (2) its
// version is newer than the running one, and (3) its minisign signature, the data signature
// and the trusted-comment signature both, verifies against the configured public key with the
// key's id, and (4) the signed trusted comment names the offered version and the package's file
// name as tab-separated fields "version:1.2.0" and "file:NAME" (the last segment of the download
// URL's path), so that an old signed package cannot be replayed under a new version.
//
// A package is never held in memory: its body is streamed, as received (no transparent
// decompression) and up to a size cap, into a file without a name in a private (0700)
// download folder, and verified over that file. A download that fails in any way (cut
// connection, over the cap, refused signature, full disk) leaves nothing on disk, and neither
// does a crash, since the file has no name. Install copies the package beside the installed
// program, verifies that copy again, and only then makes it executable and renames it over the
// program, so the program is either the old one or the new one, never a mix; a package that
// fails any check leaves the installed program untouched.
//
// Thread-safety: an Updater is immutable after create; its methods block the calling thread on
// the network or the disk and may run on several threads at once. Run them as tasks.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/http_client.h"
#include "services/updater/minisign.h"
#include "services/updater/version_check_response.h"

namespace app_lib::updater {

inline constexpr const char* kUpdaterTarget = "app_lib::setup::updater";
inline constexpr std::chrono::seconds kStartupCheckDelay{5};
// The largest package accepted, counted as received.
inline constexpr std::uint64_t kMaxPackageBytes = 256u << 20;
// The download folder's name inside the data folder.
inline constexpr const char* kDownloadFolder = "updates";

// The updater plug-in's settings: "endpoints", "pubkey" and "dangerousInsecureTransportProtocol"
// ("active" is carried but not read).
struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of the two-line minisign public-key file
  bool dangerous_insecure_transport_protocol = false;

  static base::Result<UpdaterConfig, std::string> from_json(const nlohmann::json& settings);
};

// What the endpoint's placeholders are filled with, the program that install replaces, and
// where packages are downloaded.
struct UpdaterTarget {
  std::string target = "linux";
  std::string arch = "x86_64";
  std::string current_version;
  std::filesystem::path executable;
  // The private folder packages are downloaded into; made (0700) when missing, tightened to
  // 0700 when looser, refused when it is a link or another user's.
  std::filesystem::path download_dir;
  std::uint64_t max_package_bytes = kMaxPackageBytes;
};

// "{{target}}", "{{arch}}" and "{{current_version}}" replaced wherever they appear.
std::string fill_endpoint(std::string_view endpoint, const UpdaterTarget& target);

// A semantic version "1.2.3", "1.2.3-beta.1+build" (a leading "v" is allowed).
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;

  static std::optional<Version> parse(std::string_view text);
  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

// An offered release, as the endpoint describes it.
struct Update {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;  // "pub_date"
  std::optional<std::string> body;  // "notes"
  std::string download_url;         // "url"
  std::string signature;            // base64 of the minisign signature file
  nlohmann::json raw;               // the whole answer
};

// A downloaded package: a file without a name in the download folder, holding the bytes as
// received. Its disk space is given back when the Package is destroyed. Move-only; read it
// with pread (the descriptor's offset is not kept).
class Package {
 public:
  Package(Package&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}
  Package& operator=(Package&& other) noexcept;
  Package(const Package&) = delete;
  Package& operator=(const Package&) = delete;
  ~Package();

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

 private:
  friend class Updater;
  explicit Package(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Download progress: one `started`, a `progress` per arriving piece, one `finished`.
struct DownloadEvent {
  enum class Kind { started, progress, finished } kind;
  std::optional<std::uint64_t> content_length;  // started
  std::uint64_t chunk_length = 0;               // progress
};
using DownloadProgress = std::function<void(const DownloadEvent&)>;

// The last segment of `url`'s path, without query or fragment.
std::string package_file_name(std::string_view url);
// Fails unless `trusted_comment` (tab-separated "key:value" fields) holds exactly one
// "version:" equal to `version` (a leading "v" aside) and one "file:" equal to `file_name`.
base::Status<std::string> check_signed_release(std::string_view trusted_comment,
                                               std::string_view version,
                                               std::string_view file_name);

// The installed package that owns `program` by the package manager's records (`dpkg -S`, run
// by its argument vector); none when dpkg is missing or lists no package for exactly that path.
std::optional<std::string> dpkg_owner(const std::filesystem::path& program);
using PackageOwner = std::function<std::optional<std::string>(const std::filesystem::path&)>;

// Fails, naming the package manager's way, when `program` belongs to the system's package
// manager: a package owns it (`owner`), or it lies under /usr outside /usr/local, or its
// folder is not writable by this user. Such a program is updated by the package manager, never
// replaced in place, even by root.
base::Status<std::string> check_replaceable(const std::filesystem::path& program,
                                            const UpdaterTarget& target, std::string_view version,
                                            const PackageOwner& owner = dpkg_owner);

class Updater {
 public:
  // Fails when there is no endpoint, an endpoint is not HTTPS (without the insecure setting)
  // or the public key does not decode.
  static base::Result<Updater, std::string> create(UpdaterConfig config, UpdaterTarget target,
                                                   std::shared_ptr<platform::HttpClient> http);

  // Asks the endpoints in order; the first that answers decides. None when the endpoint
  // answers 204 or offers a version that is not newer than the running one.
  base::Result<std::optional<Update>, std::string> check() const;
  // The downloaded package, only once its signature has verified over the file.
  base::Result<Package, std::string> download(const Update& update,
                                              const DownloadProgress& progress = {}) const;
  // Copies the package beside the installed program, checks the copy again and replaces the
  // installed program with it. Refused, with nothing written, when check_replaceable fails;
  // download_and_install then does not download either.
  base::Status<std::string> install(const Update& update, const Package& package) const;
  base::Status<std::string> download_and_install(const Update& update,
                                                 const DownloadProgress& progress = {}) const;

  const UpdaterTarget& target() const { return target_; }

 private:
  Updater(UpdaterConfig config, UpdaterTarget target, minisign::PublicKey key,
          std::shared_ptr<platform::HttpClient> http)
      : config_(std::move(config)), target_(std::move(target)), key_(key), http_(std::move(http)) {}
  base::Status<std::string> check_transport(const std::string& url) const;
  // The version, the signature over the whole file `fd` and the signed release fields.
  base::Status<std::string> verify(const Update& update, int fd) const;

  UpdaterConfig config_;
  UpdaterTarget target_;
  minisign::PublicKey key_;
  std::shared_ptr<platform::HttpClient> http_;
};

// updater::check_on_startup: waits `delay` (returns early when `stop` is requested), runs the
// minimum-version check and, unless it answers unsupported, asks `find_update` (which builds
// the updater from the plug-in's configuration and checks) and logs what it offers. Never
// downloads or installs. What failed (both checks, as without a network) is one warning line:
// nothing the user can act on, and the next start checks again.
using FindUpdate = std::function<base::Result<std::optional<Update>, std::string>()>;
void check_on_startup(const settings::CheckMinVersion& check_min_version,
                      const FindUpdate& find_update, std::stop_token stop,
                      std::chrono::milliseconds delay = kStartupCheckDelay);

// What the restart needs of the application framework.
struct RestartHooks {
  // Gives up the single-instance claim, so that the new process becomes the running instance
  // instead of handing its launch to this one while it is still exiting.
  std::function<void()> release_single_instance;
  // Ends the event loop with the restart exit code and starts the program again, with
  // `environment` ("NAME=VALUE" entries) added to the new process's environment only.
  std::function<void(const std::vector<std::string>& environment)> restart;
};

// updater::restart_after_update: logs, releases the single-instance claim, then restarts with
// PELLIX_UPDATE_RESTART=1 in the new process's environment (this process's is left alone).
// Never answers the page.
void restart_after_update(const RestartHooks& hooks);

}  // namespace app_lib::updater
