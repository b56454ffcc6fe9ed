#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_optimizer_platform::digest {

using Sha256Digest = std::array<unsigned char, 32>;

// The SHA-256 digest of the bytes.
Sha256Digest sha256(std::string_view bytes);

// Lower-case hex of the SHA-256 / SHA-1 digest of the bytes.
std::string sha256_hex(std::string_view bytes);

// Appends the first `digits` (at most 64) lower-case hex digits of the
// SHA-256 digest of the bytes: sha256_hex(bytes).substr(0, digits) without
// the whole text.
void append_sha256_hex(std::string& out, std::string_view bytes, std::size_t digits);
std::string sha1_hex(std::string_view bytes);

// Incremental SHA-256 for data that arrives in pieces (large files).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // Lower-case hex; the object is spent afterwards.
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Incremental BLAKE2b-512 kept to its first 32 bytes, for digests that stay
// in memory (about twice as fast as SHA-256 here and as sound for telling
// values apart). finish() hands the digest out and starts over.
class Blake2b256 {
 public:
  static constexpr std::size_t kSize = 32;

  Blake2b256();
  ~Blake2b256();
  Blake2b256(const Blake2b256&) = delete;
  Blake2b256& operator=(const Blake2b256&) = delete;

  void update(std::string_view bytes);
  // The raw digest bytes.
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Cryptographically random bytes.
std::vector<std::uint8_t> random_bytes(std::size_t count);

std::string to_hex(const unsigned char* data, std::size_t size);

std::string base64_encode(std::string_view bytes);

}  // namespace quarn_optimizer_platform::digest
