/*
 * Turns minisign key and signature text into fixed-size structs and checks data against them with
 * libsodium. The decode functions strip an outer base64 layer and hand the text to the parse
 * functions, which split it into lines and cut the decoded bytes at fixed offsets. Both verify
 * functions compare key ids first, then check the data signature, and end in the shared check of
 * the trusted comment. A prehashed signature takes the same last steps whether the hash came from
 * memory or from a file read in pieces. Failures come back as text, and no state is shared apart
 * from libsodium's one-time initialization.
 */
#include "services/updater/minisign.h"

#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace app_lib::minisign {
namespace {

using base::Err;

// The views point into `text`, which must outlive them. Blank lines at the end are dropped but
// those in between are kept and count, so "a\r\nb\n\n" gives {"a", "b"} while "a\n\nb" gives three
// lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// sodium_init returns 0 the first time, 1 if already initialized and -1 on failure, hence the test
// for >= 0. The static runs it once, even with concurrent callers, and a failure is remembered for
// the life of the process.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space belongs to the prefix: whatever follows it is signed text, so one blank more
// or less would make the global signature fail.
constexpr std::string_view kTrusted = "trusted comment: ";

// The global signature: over the data signature followed by the trusted comment's text.
base::Status<std::string> verify_trusted_comment(const PublicKey& key, const Signature& signature) {
  // Covering the data signature's 64 bytes as well ties the comment to this one signature; a
  // 20-byte comment gives an 84-byte message.
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()), 64);
  global_message += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global_message.data()),
                                  global_message.size(), key.key.data()) != 0) {
    return Err(std::string("trusted comment signature verification failed"));
  }
  return base::ok();
}

// The data signature of a prehashed ("ED") signature over the BLAKE2b-512 `hash`.
base::Status<std::string> verify_prehashed(
    const PublicKey& key, const Signature& signature,
    const unsigned char (&hash)[crypto_generichash_BYTES_MAX]) {
  if (crypto_sign_verify_detached(signature.signature.data(), hash, sizeof(hash), key.key.data()) !=
      0) {
    return Err(std::string("signature verification failed"));
  }
  return verify_trusted_comment(key, signature);
}

// Must be called straight after the failed system call, before anything else can overwrite errno.
base::Status<std::string> read_error() {
  return Err(std::string("cannot read the file: ") + std::strerror(errno));
}

}  // namespace

base::Result<std::string, std::string> base64_decode(std::string_view text) {
  if (!sodium_ready()) return Err(std::string("libsodium unavailable"));
  // Decoding never yields more bytes than it has characters, so the input's length is enough room;
  // the real length is set below.
  std::string out(text.size(), '\0');
  size_t length = 0;
  const char* end = nullptr;
  // Because `end` is passed, libsodium may stop at a foreign character and still return 0.
  // Comparing `end` with the end of the input is what rejects trailing garbage.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), " \t\r\n", &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return Err(std::string("invalid base64"));
  }
  out.resize(length);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  sodium_ready();
  // The length macro counts a terminating NUL: 3 bytes need 4 characters plus the NUL, so 5 are
  // allocated and the resize below leaves 4.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

base::Result<PublicKey, std::string> parse_public_key(std::string_view file_text) {
  auto lines = split_lines(file_text);
  if (lines.size() != 2 || lines[0].substr(0, kUntrusted.size()) != kUntrusted) {
    return Err(std::string("public key is not a two-line minisign key file"));
  }
  auto raw = base64_decode(lines[1]);
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key. Checking the size here is what keeps
  // the fixed-offset copies below in bounds.
  if (!raw.ok() || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) {
    return Err(std::string("public key line is not an Ed25519 minisign key"));
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

base::Result<PublicKey, std::string> decode_public_key(std::string_view base64_file) {
  auto file = base64_decode(base64_file);
  if (!file.ok()) return Err("public key: " + file.error());
  return parse_public_key(*file);
}

base::Result<Signature, std::string> parse_signature(std::string_view file_text) {
  auto lines = split_lines(file_text);
  if (lines.size() != 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted) {
    return Err(std::string("signature is not a four-line minisign signature file"));
  }
  auto raw = base64_decode(lines[1]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  if (!raw.ok() || raw->size() != 74) return Err(std::string("malformed signature line"));
  Signature signature;
  if (raw->compare(0, 2, "ED") == 0) {
    signature.prehashed = true;
  } else if (raw->compare(0, 2, "Ed") == 0) {
    signature.prehashed = false;
  } else {
    return Err(std::string("unsupported signature algorithm"));
  }
  std::memcpy(signature.key_id.data(), raw->data() + 2, 8);
  std::memcpy(signature.signature.data(), raw->data() + 10, 64);
  // Copied, since the line is only a view into the caller's text; decode_signature passes a local
  // buffer that is gone when it returns.
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global.ok() || global->size() != 64) return Err(std::string("malformed global signature"));
  std::memcpy(signature.global_signature.data(), global->data(), 64);
  return signature;
}

base::Result<Signature, std::string> decode_signature(std::string_view base64_file) {
  auto file = base64_decode(base64_file);
  if (!file.ok()) return Err("signature: " + file.error());
  return parse_signature(*file);
}

base::Status<std::string> verify(const PublicKey& key, const Signature& signature,
                                 std::string_view data) {
  if (!sodium_ready()) return Err(std::string("libsodium unavailable"));
  // The id only tells which key is meant; the proof lies in the signature checks that follow.
  if (key.key_id != signature.key_id) return Err(std::string("key id mismatch"));
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (signature.prehashed) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    // Unkeyed, and at the maximum output of 64 bytes. Output length is a BLAKE2b parameter, so
    // another size would give a different hash, not a shortened one, and no signature would match.
    crypto_generichash(hash, sizeof(hash), bytes, data.size(), nullptr, 0);
    return verify_prehashed(key, signature, hash);
  }
  if (crypto_sign_verify_detached(signature.signature.data(), bytes, data.size(), key.key.data()) !=
      0) {
    return Err(std::string("signature verification failed"));
  }
  return verify_trusted_comment(key, signature);
}

// `fd` must be readable and support positioned reads, so a pipe fails with a read error. It stays
// open and remains the caller's.
base::Status<std::string> verify_file(const PublicKey& key, const Signature& signature, int fd) {
  if (!sodium_ready()) return Err(std::string("libsodium unavailable"));
  if (key.key_id != signature.key_id) return Err(std::string("key id mismatch"));
  if (!signature.prehashed) {
    // A signature over the data itself needs the data whole: mapped, not read into memory.
    struct stat info {};
    if (::fstat(fd, &info) != 0) return read_error();
    const auto size = static_cast<size_t>(info.st_size);
    // mmap refuses a length of zero, so an empty file is verified as empty data instead.
    if (size == 0) return verify(key, signature, std::string_view());
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) return read_error();
    auto verified =
        verify(key, signature, std::string_view(static_cast<const char*>(mapped), size));
    ::munmap(mapped, size);
    // The result holds its own text and nothing of the mapping, so it outlives the munmap above.
    return verified;
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  // Memory use stays at 1 MiB whatever the file's size. A file of 2.5 MiB typically takes reads of
  // 1, 1 and 0.5 MiB, then one that returns 0 and ends the loop.
  std::vector<unsigned char> buffer(1u << 20);
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return read_error();
    if (n == 0) break;
    // Only the `n` bytes just read are hashed, as a read may be short; the rest of the buffer can
    // hold bytes of an earlier piece.
    crypto_generichash_update(&state, buffer.data(), static_cast<unsigned long long>(n));
    offset += n;
  }
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state, hash, sizeof(hash));
  return verify_prehashed(key, signature, hash);
}

}  // namespace app_lib::minisign
