/*
 * Computes SHA-256, SHA-1 and BLAKE2b digests through OpenSSL, encodes bytes as hex and base64,
 * and draws random bytes. One-shot SHA-256 calls share a context per thread, while a Sha256 or
 * Blake2b256 object owns its context inside a State derived from EvpDigest. Hex output goes
 * through write_hex into a string sized beforehand. An incremental digest takes its updates and
 * then one finish; Blake2b256 can be used again after that, Sha256 cannot.
 */
#include "platform/base/digest.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace quarn_optimizer_platform::digest {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// out must have room for 2 * size characters, and no terminator is written. The high half of a
// byte comes first: 0x3A becomes "3a".
void write_hex(char* out, const unsigned char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0xF];
  }
}

}  // namespace

std::string to_hex(const unsigned char* data, std::size_t size) {
  std::string out(size * 2, '\0');
  write_hex(out.data(), data, size);
  return out;
}

namespace {

// OpenSSL looks a digest up among its providers each time it is named, which
// costs more than hashing a short text; the method is looked up once.
const EVP_MD* sha256_method() {
  // The static is initialised once even when threads race to it. The fetched method is kept for
  // the life of the process and not freed.
  static const EVP_MD* const method = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return method;
}

// One context per thread, reset for every digest instead of made anew.
EVP_MD_CTX* thread_context() {
  struct Context {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(context); }
  };
  // Freed at thread exit. The pointer is null when OpenSSL could not allocate the context, which
  // sha256 checks before use.
  thread_local Context context;
  return context.context;
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_MD_CTX* context = thread_context();
  // Initialising resets the context, so leftovers of a digest that failed midway do no harm.
  if (context != nullptr && EVP_DigestInit_ex(context, sha256_method(), nullptr) == 1 &&
      EVP_DigestUpdate(context, bytes.data(), bytes.size()) == 1 &&
      EVP_DigestFinal_ex(context, digest.data(), &length) == 1 && length == digest.size()) {
    return digest;
  }
  // A failed step above lands here, and the one-shot call overwrites whatever was partly written.
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  const Sha256Digest digest = sha256(bytes);
  return to_hex(digest.data(), digest.size());
}

void append_sha256_hex(std::string& out, std::string_view bytes, std::size_t digits) {
  const Sha256Digest digest = sha256(bytes);
  digits = std::min(digits, 2 * digest.size());
  const std::size_t at = out.size();
  // Whole bytes are written, then an odd last digit is cut off.
  out.resize(at + digits + (digits & 1));
  // For digits = 5 the string has grown by 6, three bytes are written as 6 digits, and the resize
  // below drops the last one.
  write_hex(out.data() + at, digest.data(), (digits + 1) / 2);
  out.resize(at + digits);
}

std::string sha1_hex(std::string_view bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return to_hex(digest, sizeof digest);
}

// An incremental digest of one method on a context of its own.
struct EvpDigest {
  explicit EvpDigest(const EVP_MD* method) : method(method), context(EVP_MD_CTX_new()) {
    restart();
  }
  ~EvpDigest() {
    if (context != nullptr) EVP_MD_CTX_free(context);
  }
  EvpDigest(const EvpDigest&) = delete;
  EvpDigest& operator=(const EvpDigest&) = delete;

  void restart() { EVP_DigestInit_ex(context, method, nullptr); }
  void update(std::string_view bytes) { EVP_DigestUpdate(context, bytes.data(), bytes.size()); }
  // Writes the digest into out (EVP_MAX_MD_SIZE bytes) and returns its length.
  unsigned int finish(unsigned char* out) {
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, out, &length);
    return length;
  }

  const EVP_MD* method;
  EVP_MD_CTX* context;
};

struct Sha256::State : EvpDigest {
  State() : EvpDigest(sha256_method()) {}
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}

// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) { state_->update(bytes); }

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  const unsigned int length = state_->finish(digest);
  return to_hex(digest, length);
}

namespace {

const EVP_MD* blake2b_method() {
  static const EVP_MD* const method = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr);
    return fetched != nullptr ? fetched : EVP_blake2b512();
  }();
  return method;
}

}  // namespace

struct Blake2b256::State : EvpDigest {
  State() : EvpDigest(blake2b_method()) {}
};

Blake2b256::Blake2b256() : state_(std::make_unique<State>()) {}

Blake2b256::~Blake2b256() = default;

void Blake2b256::update(std::string_view bytes) { state_->update(bytes); }

std::string Blake2b256::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  const unsigned int length = state_->finish(digest);
  state_->restart();
  // The 64-byte result is cut to 32 raw bytes, which may include zeros, so go by the string's size
  // and not by a terminator. BLAKE2b set up for a 32-byte output would give different bytes.
  return std::string(reinterpret_cast<const char*>(digest), std::min<std::size_t>(length, kSize));
}

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  if (count && RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
    // The OpenSSL generator only fails when it cannot be seeded; ids made
    // from predictable bytes would be worse than stopping.
    std::fputs("quarn: random generator unavailable\n", stderr);
    std::abort();
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // The cast keeps bytes from 0x80 up from turning negative where char is signed, which would
  // spoil the combined value.
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 2 < bytes.size(); i += 3) {
    // Three bytes make 24 bits, read as four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5
    // and 46, so "TWFu".
    const unsigned triple = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(kAlphabet[(triple >> 18) & 63]);
    out.push_back(kAlphabet[(triple >> 12) & 63]);
    out.push_back(kAlphabet[(triple >> 6) & 63]);
    out.push_back(kAlphabet[triple & 63]);
  }
  if (i + 1 == bytes.size()) {
    // One byte fills the first digit and two bits of the second, the rest being zero: "M" gives
    // "TQ==".
    const unsigned triple = at(i) << 16;
    out.push_back(kAlphabet[(triple >> 18) & 63]);
    out.push_back(kAlphabet[(triple >> 12) & 63]);
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned triple = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(kAlphabet[(triple >> 18) & 63]);
    out.push_back(kAlphabet[(triple >> 12) & 63]);
    out.push_back(kAlphabet[(triple >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

}  // namespace quarn_optimizer_platform::digest
