// minisign public keys and signatures, and their verification with libsodium.
//
// A public-key file is two lines: an untrusted comment and base64 of "Ed", the 8-byte key id
// and the 32-byte Ed25519 key. A signature file is four lines: an untrusted comment; base64 of
// the algorithm ("ED": Ed25519 over the BLAKE2b-512 hash of the data; "Ed": over the data
// itself), the key id and the 64-byte signature; "trusted comment: " and its text; base64 of
// the 64-byte global signature over the signature followed by the trusted comment's text.
// A signature verifies only when its key id is the key's, the data signature holds and the
// global signature holds.
//
// Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace app_lib::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// From the two-line file text.
base::Result<PublicKey, std::string> parse_public_key(std::string_view file_text);
// From one line of base64 that decodes to the file (the updater's "pubkey" setting).
base::Result<PublicKey, std::string> decode_public_key(std::string_view base64_file);
// From the four-line file text.
base::Result<Signature, std::string> parse_signature(std::string_view file_text);
// From base64 of the file (an update answer's "signature").
base::Result<Signature, std::string> decode_signature(std::string_view base64_file);

// Fails with the reason: "key id mismatch", "signature verification failed", "trusted comment
// signature verification failed".
base::Status<std::string> verify(const PublicKey& key, const Signature& signature,
                                 std::string_view data);
// The same over the whole contents of the open file `fd`, read from its start in pieces (a
// prehashed signature) or mapped (a signature over the data itself); the file offset is
// neither used nor moved. A read failure is its own reason ("cannot read the file: ...").
base::Status<std::string> verify_file(const PublicKey& key, const Signature& signature, int fd);

// Standard base64 with padding; line breaks and blanks around the text are ignored.
base::Result<std::string, std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

}  // namespace app_lib::minisign
