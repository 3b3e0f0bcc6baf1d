/*
 * Computes SHA-256 through OpenSSL's EVP digest API and prints it as lower-case hex. Sha256 owns
 * an EVP context behind a private struct: the constructor initializes it, update feeds it, and
 * finish_hex finalizes it once. Any EVP failure aborts the process rather than returning.
 * hash_sha256_hex is the one-shot form.
 */
#include "desktop/hashing.h"

#include <cstdlib>

#include <openssl/evp.h>

namespace tessel {
namespace {

// Each byte becomes two characters, high nibble first: 0xA5 gives "a5".
std::string to_hex(const unsigned char* digest, unsigned size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace

// Frees the EVP context with the Sha256; EVP_MD_CTX_new may return null, which the constructor
// checks.
struct Sha256::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  // Out of memory in the digest layer is a broken invariant, not an input error.
  if (context_->ctx == nullptr || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t size) {
  if (EVP_DigestUpdate(context_->ctx, data, size) != 1) std::abort();
}

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (EVP_DigestFinal_ex(context_->ctx, digest, &size) != 1) std::abort();
  return to_hex(digest, size);
}

std::string hash_sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  return hash.finish_hex();
}

}  // namespace tessel
