/*
 * Test helper that makes an Ed25519 key pair with OpenSSL when a TestSigner is built. It signs
 * payloads with that key and gives the public key and signatures in the standard base64 that the
 * release verification code reads. Each instance holds its own key, so one signer's signatures
 * never verify under another's public key.
 */
#pragma once
// Test data only: a throw-away Ed25519 key pair made when a test runs, and
// signed envelopes made with it.
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "core/base64.h"
#include "official/release.h"

namespace qelm::official::testing {

class TestSigner {
 public:
  TestSigner() {
    // Keygen failure throws, so a built TestSigner always holds a key; the context is freed on
    // every path by its unique_ptr.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY* k = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &k) != 1)
      throw std::runtime_error("ed25519 keygen");
    key_.reset(k);
  }
  // The public key as standard base64.
  std::string PublicKeyBase64() const {
    unsigned char raw[32];
    size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_.get(), raw, &n);
    return Base64Encode(std::string_view(reinterpret_cast<char*>(raw), n));
  }
  std::string Sign(std::string_view payload) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    size_t n = sizeof sig;
    // Ed25519 signs the whole message in one call and takes no digest, hence the null digest and a
    // single EVP_DigestSign instead of update and final steps.
    if (EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(md.get(), sig, &n, reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) != 1)
      throw std::runtime_error("ed25519 sign");
    return Base64Encode(std::string_view(reinterpret_cast<char*>(sig), n));
  }
  Envelope Envelop(std::string payload) const {
    Envelope e;
    // Signing comes before the move, because after the move payload no longer holds the bytes to
    // sign.
    e.Signature = Sign(payload);
    e.Payload = std::move(payload);
    return e;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

}  // namespace qelm::official::testing
