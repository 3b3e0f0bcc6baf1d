// SHA-256 in the lower-case hexadecimal form used for source ids, command
// fingerprints, pairing keys, session tokens and file contents.
#ifndef TESSEL_DESKTOP_HASHING_H_
#define TESSEL_DESKTOP_HASHING_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tessel {

// The 64-character SHA-256 hex text of `bytes`.
std::string hash_sha256_hex(std::string_view bytes);

// Streaming SHA-256 for data that arrives in pieces (file copies, uploads).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t size);
  // The 64-character hex text of everything given so far. Call once.
  std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace tessel

#endif  // TESSEL_DESKTOP_HASHING_H_
