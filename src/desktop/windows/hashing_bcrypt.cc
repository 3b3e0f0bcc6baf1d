// SHA-256 through the system's BCrypt provider.
#include <windows.h>

#include <bcrypt.h>

#include <cstdlib>

#include "desktop/hashing.h"

namespace tessel {
namespace {

constexpr ULONG kDigestSize = 32;

std::string to_hex(const unsigned char* digest, ULONG size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (ULONG i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

// The SHA-256 provider, opened once for the process and shared by every hash.
BCRYPT_ALG_HANDLE sha256_provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(
            BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      std::abort();
    }
    return handle;
  }();
  return provider;
}

}  // namespace

struct Sha256::Context {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Context() {
    if (hash != nullptr) BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  // A failure of the system's digest provider is a broken invariant, not an
  // input error.
  if (!BCRYPT_SUCCESS(
          BCryptCreateHash(sha256_provider(), &context_->hash, nullptr, 0, nullptr, 0, 0))) {
    std::abort();
  }
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t size) {
  auto* bytes = static_cast<UCHAR*>(const_cast<void*>(data));
  while (size > 0) {
    ULONG chunk = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
    if (!BCRYPT_SUCCESS(BCryptHashData(context_->hash, bytes, chunk, 0))) std::abort();
    bytes += chunk;
    size -= chunk;
  }
}

std::string Sha256::finish_hex() {
  unsigned char digest[kDigestSize];
  if (!BCRYPT_SUCCESS(BCryptFinishHash(context_->hash, digest, kDigestSize, 0))) std::abort();
  return to_hex(digest, kDigestSize);
}

std::string hash_sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  return hash.finish_hex();
}

}  // namespace tessel
