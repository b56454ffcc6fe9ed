#include "platform/base/digest.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarn_optimizer_platform::digest {
namespace {

struct PieceCase {
  std::vector<std::string> pieces;
  std::string sha256;
  std::string blake2b_256;
};

// Known digests, fed whole, byte by byte and in uneven pieces.
const std::vector<PieceCase>& cases() {
  static const std::vector<PieceCase> table = {
      {{},
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"},
      {{"abc"},
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"},
      {{"a", "b", "c"},
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"},
      {{"", "ab", "", "c", ""},
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"},
  };
  return table;
}

TEST(Digests, IncrementalDigestsMatchKnownValuesWhateverThePieces) {
  for (const auto& item : cases()) {
    std::string whole;
    Sha256 sha;
    Blake2b256 blake;
    for (const auto& piece : item.pieces) {
      whole += piece;
      sha.update(piece);
      blake.update(piece);
    }
    SCOPED_TRACE(whole);
    EXPECT_EQ(sha.finish_hex(), item.sha256);
    EXPECT_EQ(sha256_hex(whole), item.sha256);
    const std::string raw = blake.finish();
    ASSERT_EQ(raw.size(), Blake2b256::kSize);
    EXPECT_EQ(to_hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size()),
              item.blake2b_256);
  }
}

TEST(Digests, Blake2bStartsOverAfterEachFinish) {
  Blake2b256 blake;
  blake.update("abc");
  const std::string first = blake.finish();
  blake.update("abc");
  EXPECT_EQ(blake.finish(), first);
  const std::string empty = blake.finish();
  EXPECT_EQ(to_hex(reinterpret_cast<const unsigned char*>(empty.data()), empty.size()),
            "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419");
}

}  // namespace
}  // namespace quarn_optimizer_platform::digest
