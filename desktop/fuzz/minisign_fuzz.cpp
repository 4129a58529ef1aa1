// minisign signature and public-key files as an update answer carries them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "services/updater/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace ms = app_lib::minisign;
  auto signature = ms::parse_signature(text);
  (void)ms::decode_signature(text);
  auto key = ms::parse_public_key(text);
  (void)ms::decode_public_key(text);
  // A signature that parsed is verified even when the same text gave no key: a default PublicKey
  // then takes its place, and the input itself serves as the signed message.
  if (signature.ok()) {
    (void)ms::verify(key.ok() ? key.value() : ms::PublicKey{}, signature.value(), text);
  }
  (void)ms::base64_decode(text);
  return 0;
}
