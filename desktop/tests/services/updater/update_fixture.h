// Helpers of the updater tests: a self-signed certificate for a loopback HTTPS server and a
// minisign key pair that signs packages, both made for the test run; small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sodium.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>

#include "services/updater/minisign.h"

namespace pellix_test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
inline void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A self-signed certificate for 127.0.0.1, made with OpenSSL for this test run.
inline void make_certificate(const fs::path& cert_file, const fs::path& key_file) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  FILE* out = std::fopen(cert_file.c_str(), "w");
  PEM_write_X509(out, cert);
  std::fclose(out);
  out = std::fopen(key_file.c_str(), "w");
  PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(out);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// A minisign key pair made with libsodium; signs like `minisign -S` (prehashed "ED").
struct Signer {
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  std::string key_id;

  Signer() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(public_key, secret_key);
    key_id.resize(8);
    randombytes_buf(key_id.data(), key_id.size());
  }
  // The updater's "pubkey" setting: base64 of the two-line key file.
  std::string pubkey_setting() const {
    std::string raw = "Ed" + key_id + std::string(reinterpret_cast<const char*>(public_key), 32);
    return app_lib::minisign::base64_encode("untrusted comment: minisign public key test\n" +
                                            app_lib::minisign::base64_encode(raw) + "\n");
  }
  std::string signature_of(const std::string& data, const std::string& trusted_comment) const {
    unsigned char hash[64];
    crypto_generichash(hash, sizeof(hash), reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    unsigned char sig[64];
    crypto_sign_detached(sig, nullptr, hash, sizeof(hash), secret_key);
    std::string sig_text(reinterpret_cast<const char*>(sig), 64);
    std::string global_message = sig_text + trusted_comment;
    unsigned char global[64];
    crypto_sign_detached(global, nullptr,
                         reinterpret_cast<const unsigned char*>(global_message.data()),
                         global_message.size(), secret_key);
    return "untrusted comment: signature from minisign secret key\n" +
           app_lib::minisign::base64_encode("ED" + key_id + sig_text) +
           "\ntrusted comment: " + trusted_comment + "\n" +
           app_lib::minisign::base64_encode(
               std::string(reinterpret_cast<const char*>(global), 64)) +
           "\n";
  }
  // The trusted comment of a release: its version and file name are bound to the package.
  static std::string release_comment(const std::string& version = "1.2.0",
                                     const std::string& file = "pkg") {
    return "timestamp:1\tfile:" + file + "\tversion:" + version;
  }
  std::string signature_setting(const std::string& data,
                                const std::string& comment = release_comment()) const {
    return app_lib::minisign::base64_encode(signature_of(data, comment));
  }
};

}  // namespace pellix_test
