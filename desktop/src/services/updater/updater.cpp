/*
 * Finds a newer release, fetches its package and swaps it in for the installed program. check
 * turns an endpoint's JSON answer into an Update, download streams the package into an unnamed
 * file owned by a Package, and install copies that file beside the program and renames the copy
 * over it. Both download and install go through verify, once over the file and once over the copy.
 * create must succeed first, because later steps rely on the current version parsing and on the
 * decoded key. Nothing is kept between calls: the caller carries the Update and the Package from
 * step to step.
 */
#include "services/updater/updater.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/runtime.h"

// Handed to posix_spawnp below, so that dpkg runs with this process's environment.
extern char** environ;

namespace app_lib::updater {
namespace {

namespace log = base::log;
using base::Err;
using nlohmann::json;

constexpr std::chrono::seconds kCheckTimeout{30};
constexpr std::chrono::minutes kDownloadTimeout{10};
constexpr size_t kCopyPiece = 1u << 20;

// substr clamps the length, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Accepts plain decimal digits that fit 64 bits and nothing else: "0" and "10" parse, while "",
// "01", "+1", "1a" and an overflowing number give none. The end pointer must reach the end of the
// text, otherwise "1a" would pass as 1.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A missing key and a value of another type, null included, both give none, so callers need one
// test for both.
std::optional<std::string> optional_string(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Call this before any other system call, clean-up included, since that call may overwrite errno.
std::string errno_text() { return std::strerror(errno); }

// A single write may take only part of the data, so the loop drops what was taken and goes on with
// the rest. An interrupted call is repeated; a write that takes nothing counts as a failure, which
// keeps the loop from spinning.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Copies the whole of `from` (read from its start) to `to`; false with errno on a failure.
bool copy_all(int from, int to) {
  std::vector<char> buffer(kCopyPiece);
  for (off_t offset = 0;;) {
    // pread takes its own offset and leaves the descriptor's alone. That matters after a download,
    // when the descriptor stands at the end of the file and a plain read would return nothing.
    const ssize_t n = ::pread(from, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!write_all(to, std::string_view(buffer.data(), static_cast<size_t>(n)))) return false;
    offset += n;
  }
}

// A new file without a name in `dir`, the private download folder, which is made (0700) when
// missing and tightened to 0700 when looser. A link or another user's folder is refused.
base::Result<int, std::string> open_download_file(const std::filesystem::path& dir) {
  if (dir.empty()) return Err(std::string("no download folder configured"));
  auto fail = [&](std::string_view what) {
    return base::Result<int, std::string>(
        Err(fmt::format("cannot {} the download folder {}: {}", what, dir.string(), errno_text())));
  };
  if (dir.has_parent_path()) {
    std::error_code ignored;  // a missing parent shows in the mkdir below
    std::filesystem::create_directories(dir.parent_path(), ignored);
  }
  // An existing entry is accepted here whatever it is; the open and the checks on the descriptor
  // below decide whether it will do.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail("create");
  // O_NOFOLLOW refuses a link as the last path component and O_DIRECTORY refuses anything but a
  // folder. Owner and mode are then read and changed through this descriptor, so they concern the
  // folder that was opened even if the path is renamed meanwhile.
  const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return fail("open");
  struct stat info {};
  if (::fstat(folder, &info) != 0) {
    // The message is built before the close, which could change errno.
    auto failed = fail("inspect");
    ::close(folder);
    return failed;
  }
  if (info.st_uid != ::geteuid()) {
    ::close(folder);
    return Err(fmt::format("the download folder {} belongs to another user", dir.string()));
  }
  // Compares the nine permission bits for equality, so 0755 is tightened and 0500, which would
  // block creating files, is also set to 0700. The owner is checked first, so another user's
  // folder is never altered, even when running as root.
  if ((info.st_mode & 0777) != 0700 && ::fchmod(folder, 0700) != 0) {
    auto failed = fail("restrict");
    ::close(folder);
    return failed;
  }
  int fd = ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Running out of descriptors, space or quota would stop a named file just the same, so those
  // errors are reported directly. Other errors lead to the named attempt, whose own failure is
  // then the one reported.
  if (fd < 0 && errno != EMFILE && errno != ENFILE && errno != ENOSPC && errno != EDQUOT) {
    // A file system without unnamed files: a named one, unlinked at once. Should a crash
    // come in between, the start-up clean-up removes it.
    std::string name = (dir / "package-XXXXXX").string();
    // mkostemp replaces the X's inside name itself, so the unlink below removes the file that was
    // really created. The open descriptor keeps its contents usable afterwards.
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  ::close(folder);
  if (fd < 0)
    return Err(
        fmt::format("cannot create the download file in {}: {}", dir.string(), errno_text()));
  return fd;
}

// Copies the package to a new file beside `target`, runs `check` over the copy, and only
// then gives it the target's permission bits (0755 for a new program) and renames it over
// `target`. On any failure the copy is removed and the target left as it was.
base::Status<std::string> replace_atomically(
    const std::filesystem::path& target, int package,
    const std::function<base::Status<std::string>(int)>& check) {
  auto directory = target.parent_path();
  // The temporary file shares the target's folder because rename is atomic only within one file
  // system. For a target named "prog" the name starts with ".prog.update-".
  std::string temp = (directory / ("." + target.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Err("cannot create the update file: " + errno_text());
  // Takes finished text: the caller's errno_text() runs as the argument is built, before the close
  // and unlink here can change errno. Usable only while fd is open.
  auto fail = [&](const std::string& text) {
    ::close(fd);
    ::unlink(temp.c_str());
    return base::Status<std::string>(Err(text));
  };
  if (!copy_all(package, fd)) return fail("cannot write the update file: " + errno_text());
  // Checking the copy rather than the package means the bytes that were verified are the ones
  // renamed into place. Until this passes the file keeps mkostemp's 0600 mode and cannot be
  // executed.
  if (auto checked = check(fd); !checked.ok()) return fail(checked.error());
  struct stat info {};
  // The mask 07777 carries over set-user-id, set-group-id and sticky bits along with the nine
  // permission bits.
  mode_t mode = ::stat(target.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0755;
  if (::fchmod(fd, mode) != 0) return fail("cannot set the update file's mode: " + errno_text());
  // The contents must reach the disk before the rename does, or a power cut could leave the
  // program's name on an incomplete file.
  if (::fsync(fd) != 0) return fail("cannot flush the update file: " + errno_text());
  // From here on fail must not be used, since it would close the descriptor a second time.
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    return Err("cannot close the update file: " + errno_text());
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // The text is saved first because the unlink may overwrite errno.
    std::string text = "cannot replace the installed program: " + errno_text();
    ::unlink(temp.c_str());
    return Err(text);
  }
  // Flushing the folder makes the rename itself durable. The new program is already in place by
  // now, so a failure here is not reported.
  if (int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return base::ok();
}

}  // namespace

// Checks the shape of the settings only. An empty endpoint list or an undecodable key passes here
// and is refused by Updater::create.
base::Result<UpdaterConfig, std::string> UpdaterConfig::from_json(const json& settings) {
  if (!settings.is_object()) return Err(std::string("updater settings are not an object"));
  UpdaterConfig config;
  auto endpoints = settings.find("endpoints");
  if (endpoints == settings.end() || !endpoints->is_array()) {
    return Err(std::string("updater settings have no endpoint list"));
  }
  for (const auto& endpoint : *endpoints) {
    // One wrong entry rejects the whole configuration instead of being skipped.
    if (!endpoint.is_string()) return Err(std::string("an updater endpoint is not a string"));
    config.endpoints.push_back(endpoint.get<std::string>());
  }
  auto pubkey = optional_string(settings, "pubkey");
  if (!pubkey) return Err(std::string("updater settings have no public key"));
  config.pubkey = *pubkey;
  // A missing or non-boolean value leaves the field false, so a mistyped setting such as "true" in
  // quotes does not permit plain HTTP.
  if (auto insecure = settings.find("dangerousInsecureTransportProtocol");
      insecure != settings.end() && insecure->is_boolean()) {
    config.dangerous_insecure_transport_protocol = insecure->get<bool>();
  }
  return config;
}

std::string fill_endpoint(std::string_view endpoint, const UpdaterTarget& target) {
  std::string out(endpoint);
  auto replace = [&out](std::string_view key, const std::string& value) {
    // The search resumes behind the inserted value, so a value that contains its own placeholder
    // cannot loop for ever. With the default target and version 1.2.0,
    // "{{target}}/{{arch}}/{{current_version}}" becomes "linux/x86_64/1.2.0".
    for (auto at = out.find(key); at != std::string::npos; at = out.find(key, at + value.size())) {
      out.replace(at, key.size(), value);
    }
  };
  replace("{{target}}", target.target);
  replace("{{arch}}", target.arch);
  replace("{{current_version}}", target.current_version);
  return out;
}

// Peels the text from the outside in. "v1.2.3-beta.1+b-7" loses the "v", then "+b-7", then gives
// up "beta.1" as the pre-release and leaves "1.2.3". The build part must go before the dash is
// looked for, because it may contain dashes itself. Build text is dropped, so versions that differ
// only in it compare equal.
std::optional<Version> Version::parse(std::string_view text) {
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  Version version;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(text.substr(dash + 1));
    // A dash with nothing behind it, as in "1.2.3-", is malformed rather than a release.
    if (version.pre_release.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto number = parse_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    *parts[i] = *number;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return version;
}

std::strong_ordering Version::operator<=>(const Version& other) const {
  if (auto c = std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch);
      c != 0) {
    return c;
  }
  // A pre-release sorts before its release; identifiers compare numerically when both are
  // numbers, otherwise as text, and a shorter list first.
  if (pre_release.empty() || other.pre_release.empty()) {
    // true sorts above false, so the side without a pre-release is the greater: 1.2.0 is above
    // 1.2.0-rc.1. Two releases with the same numbers are equal.
    return pre_release.empty() <=> other.pre_release.empty();
  }
  std::string_view a = pre_release, b = other.pre_release;
  // Takes one dot-separated identifier from each side per round until a pair differs. "beta.2"
  // against "beta.10" ties on "beta" and then compares 2 with 10, giving less, where plain text
  // order would say greater.
  while (!a.empty() || !b.empty()) {
    // One list ran out with all earlier identifiers equal, so "beta" is below "beta.1".
    if (a.empty()) return std::strong_ordering::less;
    if (b.empty()) return std::strong_ordering::greater;
    auto da = a.find('.'), db = b.find('.');
    std::string_view ia = a.substr(0, da), ib = b.substr(0, db);
    // Identifiers with a leading zero or beyond 64 bits do not parse as numbers and are compared
    // as text.
    auto na = parse_number(ia), nb = parse_number(ib);
    // With a number on one side only, the number is the lower: "rc.1" sorts below "rc.x".
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb)
      c = *na <=> *nb;
    else if (na)
      c = std::strong_ordering::less;
    else if (nb)
      c = std::strong_ordering::greater;
    else
      c = ia.compare(ib) <=> 0;
    if (c != 0) return c;
    a = da == std::string_view::npos ? std::string_view() : a.substr(da + 1);
    b = db == std::string_view::npos ? std::string_view() : b.substr(db + 1);
  }
  return std::strong_ordering::equal;
}

base::Result<Updater, std::string> Updater::create(UpdaterConfig config, UpdaterTarget target,
                                                   std::shared_ptr<platform::HttpClient> http) {
  if (config.endpoints.empty()) return Err(std::string("no update endpoint configured"));
  if (!http) return Err(std::string("no HTTP client"));
  // check and verify dereference the parse of this same string without testing it, so an
  // unparsable version has to be stopped here.
  if (!Version::parse(target.current_version)) {
    return Err(fmt::format("invalid current version \"{}\"", target.current_version));
  }
  auto key = minisign::decode_public_key(config.pubkey);
  if (!key.ok()) return Err("invalid updater public key: " + key.error());
  // Built before the endpoints are checked because check_transport is a member that reads the
  // insecure setting from config_.
  Updater updater(std::move(config), std::move(target), *key, std::move(http));
  // Refuses a bad scheme at creation, with placeholders still unfilled; check tests each URL again
  // once they are filled.
  for (const auto& endpoint : updater.config_.endpoints) {
    if (auto ok = updater.check_transport(endpoint); !ok.ok()) return Err(ok.error());
  }
  return updater;
}

base::Status<std::string> Updater::check_transport(const std::string& url) const {
  if (starts_with(url, "https://")) return base::ok();
  // The insecure setting adds plain HTTP only; other schemes stay refused.
  if (config_.dangerous_insecure_transport_protocol && starts_with(url, "http://"))
    return base::ok();
  return Err(fmt::format("refusing {}: updates are only fetched over HTTPS", url));
}

// A request that fails or an unsuccessful status moves on to the next endpoint. An answer that
// arrives but is malformed, or names a refused URL, ends the check with an error without asking
// the others.
base::Result<std::optional<Update>, std::string> Updater::check() const {
  // Overwritten by each failing endpoint, so the caller sees the last failure only.
  std::string last_error = "no update endpoint answered";
  for (const auto& endpoint : config_.endpoints) {
    std::string url = fill_endpoint(endpoint, target_);
    if (auto ok = check_transport(url); !ok.ok()) return Err(ok.error());
    platform::HttpRequest request;
    request.url = url;
    request.headers = {{"Accept", "application/json"}};
    request.timeout = kCheckTimeout;
    auto response = http_->send(request);
    if (!response.ok()) {
      last_error = fmt::format("update check at {} failed: {}", url, response.error().message);
      continue;
    }
    // 204 carries no body, so it has to be handled before the JSON is parsed.
    if (response->status == 204) return std::optional<Update>();
    if (!response->success()) {
      last_error = fmt::format("update endpoint {} answered {}", url, response->status);
      continue;
    }
    json answer = base::parse_json(response->body);
    if (!answer.is_object()) return Err(std::string("update answer is not a JSON object"));
    auto version = optional_string(answer, "version");
    auto download_url = optional_string(answer, "url");
    auto signature = optional_string(answer, "signature");
    if (!version || !download_url || !signature) {
      return Err(std::string("update answer lacks version, url or signature"));
    }
    auto offered = Version::parse(*version);
    if (!offered) return Err(fmt::format("update answer has an invalid version \"{}\"", *version));
    // Strictly newer: with 1.2.0 running, offers of 1.2.0, 1.2.0+5 or 1.2.0-rc.1 all count as no
    // update.
    if (!(*offered > *Version::parse(target_.current_version))) return std::optional<Update>();
    // This URL comes from the answer, so the check made on the endpoint says nothing about it.
    if (auto ok = check_transport(*download_url); !ok.ok()) return Err(ok.error());
    Update update;
    update.current_version = target_.current_version;
    // Stored without the "v" because check_signed_release strips it from the signed version alone
    // and then compares the text exactly.
    update.version = version->substr((*version)[0] == 'v' ? 1 : 0);
    update.date = optional_string(answer, "pub_date");
    update.body = optional_string(answer, "notes");
    update.download_url = *download_url;
    update.signature = *signature;
    // Moved last, after the fields above have been read from answer.
    update.raw = std::move(answer);
    return std::optional<Update>(std::move(update));
  }
  return Err(last_error);
}

std::string package_file_name(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const auto scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    const auto path = url.find('/');
    // A URL with a host but no path gives an empty name; without this step the host would be
    // returned as the file name.
    url = path == std::string_view::npos ? std::string_view() : url.substr(path);
  }
  const auto slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

base::Status<std::string> check_signed_release(std::string_view trusted_comment,
                                               std::string_view version,
                                               std::string_view file_name) {
  // Optionals tell a field that is absent from one that is present but empty, which also makes a
  // repeated empty field count as a duplicate.
  std::optional<std::string_view> signed_version, signed_file;
  while (!trusted_comment.empty()) {
    const auto end = trusted_comment.find('\t');
    std::string_view field = trusted_comment.substr(0, end);
    // Cuts off the field just read; the last one has no tab behind it and leaves the view empty,
    // ending the loop. Fields with other keys are passed over.
    trusted_comment =
        end == std::string_view::npos ? std::string_view() : trusted_comment.substr(end + 1);
    if (field.starts_with("version:")) {
      if (signed_version) return Err(std::string("trusted comment names two versions"));
      signed_version = field.substr(8);
    } else if (field.starts_with("file:")) {
      if (signed_file) return Err(std::string("trusted comment names two files"));
      signed_file = field.substr(5);
    }
  }
  if (!signed_version || !signed_file) {
    return Err(std::string("trusted comment does not name the version and the file"));
  }
  if (signed_version->starts_with('v')) signed_version->remove_prefix(1);
  // Compared as text, not as versions: a signed "1.3.0+1" does not match an offered "1.3.0"
  // although the two order as equal.
  if (*signed_version != version) {
    return Err(fmt::format("signed version {} is not the offered {}", *signed_version, version));
  }
  if (*signed_file != file_name) {
    return Err(fmt::format("signed file {} is not the offered {}", *signed_file, file_name));
  }
  return base::ok();
}

Package& Package::operator=(Package&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left with -1, so exactly one Package closes the descriptor.
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Package::~Package() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status<std::string> Updater::verify(const Update& update, int fd) const {
  // Tested again because the Update is supplied by the caller and need not come straight from
  // check.
  auto offered = Version::parse(update.version);
  if (!offered || !(*offered > *Version::parse(target_.current_version))) {
    return Err(
        fmt::format("version {} is not newer than {}", update.version, target_.current_version));
  }
  auto signature = minisign::decode_signature(update.signature);
  if (!signature.ok()) return Err("invalid package signature: " + signature.error());
  // Has to pass before the trusted comment is read below, since until then its text proves
  // nothing.
  if (auto verified = minisign::verify_file(key_, *signature, fd); !verified.ok()) {
    return Err("package rejected: " + verified.error());
  }
  // The signature covers the trusted comment, not the announcement beside it: only the
  // comment's version and file name keep an old signed package from being offered as new.
  if (auto bound = check_signed_release(signature->trusted_comment, update.version,
                                        package_file_name(update.download_url));
      !bound.ok()) {
    return Err("package rejected: " + bound.error());
  }
  return base::ok();
}

base::Result<Package, std::string> Updater::download(const Update& update,
                                                     const DownloadProgress& progress) const {
  if (auto ok = check_transport(update.download_url); !ok.ok()) return Err(ok.error());
  auto file = open_download_file(target_.download_dir);
  if (!file.ok()) return Err(file.error());
  Package package(*file);  // from here on, every return gives the file's space back
  std::uint64_t written = 0;
  // Keeps the reason for a failed write, because the sink can only answer false to the client. It
  // is looked at before the response so that a full disk is reported as such and not as a failed
  // download.
  std::string write_error;
  platform::HttpRequest request;
  request.url = update.download_url;
  request.headers = {{"Accept", "application/octet-stream"}};
  request.timeout = kDownloadTimeout;
  request.max_body = target_.max_package_bytes;
  // The signature is checked over the stored bytes, so they must be the package exactly as
  // published, without a transfer encoding on top.
  request.accept_compressed = false;
  request.body_sink = [&](std::string_view piece) {
    if (!write_all(package.fd(), piece)) {
      write_error = errno_text();
      return false;
    }
    written += piece.size();
    return true;
  };
  bool started = false;
  std::uint64_t reported = 0;
  if (progress) {
    request.on_progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
      // Waits until the total is known or bytes have arrived, so that the single started event can
      // carry the length when there is one.
      if (!started && (total || received > 0)) {
        started = true;
        progress({DownloadEvent::Kind::started, total, 0});
      }
      // The client reports running totals while events carry differences: totals of 100 and then
      // 250 give pieces of 100 and 150. A repeated total sends nothing.
      if (received > reported) {
        progress({DownloadEvent::Kind::progress, std::nullopt, received - reported});
        reported = received;
      }
      return true;
    };
  }
  auto response = http_->send(request);
  if (!write_error.empty()) return Err("cannot store the download: " + write_error);
  if (!response.ok()) return Err("download failed: " + response.error().message);
  // The body of an error answer may already be in the file; it goes away with the Package on
  // return.
  if (!response->success()) return Err(fmt::format("download answered {}", response->status));
  package.size_ = written;
  if (progress) {
    // Makes up for progress the client did not report, so the lengths sent add up to the bytes
    // written.
    if (!started) progress({DownloadEvent::Kind::started, written, 0});
    if (written > reported)
      progress({DownloadEvent::Kind::progress, std::nullopt, written - reported});
  }
  // Runs before the finished event, so a listener never sees finished for a package that was
  // refused.
  if (auto ok = verify(update, package.fd()); !ok.ok()) return Err(ok.error());
  if (progress) progress({DownloadEvent::Kind::finished, std::nullopt, 0});
  return package;
}

std::optional<std::string> dpkg_owner(const std::filesystem::path& program) {
  // Run by its argument vector (the path is never read by a shell), its output read whole.
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child; the duplicate made on its standard output
  // below does not inherit that flag and stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string path = program.string();
  std::string name = "dpkg", option = "-S";
  char* argv[] = {name.data(), option.data(), path.data(), nullptr};
  pid_t child = -1;
  const int spawned = ::posix_spawnp(&child, "dpkg", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  if (spawned == 0) {
    char buffer[4096];
    // End of file arrives only because the parent has closed its own write end; otherwise this
    // would wait for ever. Reading comes before waitpid, since a child blocked on a full pipe
    // would never exit.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(out[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  // Collects the child so that no zombie stays behind, trying again when a signal interrupts the
  // wait.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // dpkg exits with an error when no package matches, so an unowned path ends here with none.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  // "package[, package...]: /path" per match; "diversion by ..." lines name no owner. Only a
  // line for exactly this path counts (dpkg reads a path with * ? [ as a pattern).
  const std::string tail = ": " + path;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    // The length test skips lines with no room for a package name and keeps the subtraction from
    // wrapping. For /opt/a/run, the line "foo, bar: /opt/a/run" yields "foo, bar".
    if (starts_with(line, "diversion by ") || line.size() <= tail.size() ||
        line.substr(line.size() - tail.size()) != tail) {
      continue;
    }
    return std::string(line.substr(0, line.size() - tail.size()));
  }
  return std::nullopt;
}

base::Status<std::string> check_replaceable(const std::filesystem::path& program,
                                            const UpdaterTarget& target, std::string_view version,
                                            const PackageOwner& owner) {
  const std::filesystem::path folder = program.parent_path();
  std::string reason;
  // Folds dots in the path, so "/usr/local/../bin/x" is judged as "/usr/bin/x". This works on the
  // text alone and does not resolve links.
  const std::string text = program.lexically_normal().string();
  // An empty owner function skips the package lookup, leaving the tests on the path and the
  // folder.
  if (auto package = owner ? owner(program) : std::nullopt) {
    reason = fmt::format("it is a file of the package {}", *package);
  } else if (starts_with(text, "/usr/") && !starts_with(text, "/usr/local/")) {
    reason = "it is under /usr";
  } else if (!folder.empty() && ::access(folder.c_str(), W_OK) != 0 &&
             (errno == EACCES || errno == EPERM || errno == EROFS)) {
    // The folder counts rather than the file, because creating the temporary file and renaming it
    // both write to the folder. Other access errors, such as a missing folder, are not put down to
    // the package manager and surface when the update file is created.
    reason = fmt::format("{} is not writable by this user", folder.string());
  } else {
    return base::ok();
  }
  // Debian packages name these architectures differently, and the suggested file name has to
  // match; other values are used unchanged.
  const std::string arch = target.arch == "x86_64"    ? "amd64"
                           : target.arch == "aarch64" ? "arm64"
                                                      : target.arch;
  return Err(fmt::format(
      "{} cannot be replaced: {}, so the program belongs to the "
      "system's package manager. Nothing was changed. Install version {} with the package "
      "manager instead, for example: sudo apt install ./pellix_{}_{}.deb",
      program.string(), reason, version, version, arch));
}

base::Status<std::string> Updater::install(const Update& update, const Package& package) const {
  if (target_.executable.empty()) return Err(std::string("no installed program to replace"));
  // Repeated even after download_and_install has asked, because install can be called alone and
  // things may have changed during a long download.
  if (auto replaceable = check_replaceable(target_.executable, target_, update.version);
      !replaceable.ok()) {
    return replaceable;
  }
  // A moved-from Package holds -1.
  if (package.fd() < 0) return Err(std::string("the package is no longer open"));
  return replace_atomically(target_.executable, package.fd(),
                            [&](int copy) { return verify(update, copy); });
}

base::Status<std::string> Updater::download_and_install(const Update& update,
                                                        const DownloadProgress& progress) const {
  // Refused before the download when the program cannot be replaced anyway.
  if (target_.executable.empty()) return Err(std::string("no installed program to replace"));
  if (auto replaceable = check_replaceable(target_.executable, target_, update.version);
      !replaceable.ok()) {
    return replaceable;
  }
  auto package = download(update, progress);
  if (!package.ok()) return Err(package.error());
  // The package outlives this call, so its unnamed file stays readable while it is copied and is
  // released on return.
  return install(update, *package);
}

void check_on_startup(const settings::CheckMinVersion& check_min_version,
                      const FindUpdate& find_update, std::stop_token stop,
                      std::chrono::milliseconds delay) {
  // A false result means stop was requested during the wait, so neither check runs.
  if (!base::sleep_for(stop, delay)) return;
  log::info(kUpdaterTarget, "Checking minimum version on app startup...");
  // A missing callback is turned into an ordinary failure and takes the same path as a failed
  // request.
  auto checked = check_min_version ? check_min_version()
                                   : base::Result<settings::VersionCheckResponse, std::string>(
                                         Err(std::string("no version check")));
  // A failed minimum-version check is only noted here and the update check still runs; an
  // unsupported answer is what ends the function early.
  std::vector<std::string> failures;
  if (!checked.ok()) {
    failures.push_back("Min version check failed: " + checked.error());
  } else if (!checked->supported) {
    log::info(kUpdaterTarget, "Version unsupported (min: {}), skipping CDN update check",
              checked->min_version);
    return;
  }
  log::info(kUpdaterTarget, "Checking for updates on app startup...");
  auto offered =
      find_update
          ? find_update()
          : base::Result<std::optional<Update>, std::string>(Err(std::string("no updater")));
  if (!offered.ok()) {
    failures.push_back("Failed to check for updates: " + offered.error());
  } else if (*offered) {
    log::info(kUpdaterTarget,
              "Update available: {} -> {} (not installed — user-initiated via UpdateButton)",
              (*offered)->current_version, (*offered)->version);
  } else {
    log::info(kUpdaterTarget, "No update available");
  }
  if (!failures.empty()) {
    log::warn(kUpdaterTarget, "{} (checked again at the next start)",
              fmt::format("{}", fmt::join(failures, "; ")));
  }
}

void restart_after_update(const RestartHooks& hooks) {
  log::info(kUpdaterTarget, "Frontend requested restart after update");
  // Released before the new process exists: otherwise it finds this instance still holding
  // the claim, hands its launch over and exits, and nothing comes back up.
  if (hooks.release_single_instance) hooks.release_single_instance();
  // Either hook may be empty. Without this one the claim has still been released and the function
  // just returns.
  if (hooks.restart) hooks.restart({"PELLIX_UPDATE_RESTART=1"});
}

}  // namespace app_lib::updater
