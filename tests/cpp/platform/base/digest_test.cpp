/*
 * Checks the incremental hashers, the one-call SHA-256 functions and the hex helpers against fixed
 * digests and against one another. A table of messages cut into pieces is fed to both hashers, and
 * the joined message goes through the one-call function, so how a message is cut must not matter.
 * Further tests cover reusing a hasher after it finishes, and texts whose lengths fall around the
 * block boundary. There the full hex text is the reference for the raw digest and for shortened
 * hex.
 */
#include "platform/base/digest.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarn_optimizer_platform::digest {
namespace {

// The message is the pieces joined in order. Both digests are lower-case hex, 64 digits for 32
// bytes.
struct PieceCase {
  std::vector<std::string> pieces;
  std::string sha256;
  std::string blake2b_256;
};

// Known digests, fed whole, byte by byte and in uneven pieces.
const std::vector<PieceCase>& cases() {
  // The last three rows are the same message cut differently, so they share their digests. The
  // final one mixes in empty pieces, which must leave the state unchanged.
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
    // Set after the loop, because the joined text is complete only then.
    SCOPED_TRACE(whole);
    EXPECT_EQ(sha.finish_hex(), item.sha256);
    EXPECT_EQ(sha256_hex(whole), item.sha256);
    const std::string raw = blake.finish();
    // The raw digest is a string of bytes that may include zeros, so its length is checked before
    // it is turned into hex.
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
  // Nothing was added since the previous finish, so this must be the digest of the empty message,
  // the same value as in the table's first row.
  const std::string empty = blake.finish();
  EXPECT_EQ(to_hex(reinterpret_cast<const unsigned char*>(empty.data()), empty.size()),
            "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419");
}


// Texts around SHA-256's padding edges (55, 56, 63, 64, 65 bytes), with zero
// and high bytes, and one of several blocks.
std::vector<std::string> awkward_texts() {
  // Texts with a zero byte are built with an explicit length, since a plain literal would end at
  // the zero: "a\0b" would become just "a".
  std::vector<std::string> texts = {"", std::string(1, '\0'), std::string("a\0b", 3),
                                    "\xff\xfe\x80", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80"};
  // Padding adds one byte and an 8-byte length. So 55 bytes exactly fill a 64-byte block (55 + 1 +
  // 8), while 56 spill into a second one.
  for (const std::size_t size : {55u, 56u, 63u, 64u, 65u, 1000u}) {
    std::string text(size, '\0');
    // Gives 3, 170, 81 and so on. As 167 is odd, any 256 positions in a row hold every byte value
    // once.
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 167 + 3) % 256);
    texts.push_back(text);
  }
  return texts;
}

// The raw digest and a cut of its hex are the whole hex text's, cut: for
// every length including odd ones and beyond the 64 digits, after text
// already in the output.
TEST(Digests, RawDigestAndHexPrefixesAgreeWithTheHexText) {
  // Odd lengths end in the middle of a byte, after its high digit. 65 and 100 ask for more digits
  // than there are.
  const std::size_t lengths[] = {0, 1, 7, 12, 15, 16, 24, 31, 32, 63, 64, 65, 100};
  for (const std::string& text : awkward_texts()) {
    SCOPED_TRACE(text.size());
    const std::string hex = sha256_hex(text);
    const Sha256Digest raw = sha256(text);
    EXPECT_EQ(to_hex(raw.data(), raw.size()), hex);
    for (const std::size_t digits : lengths) {
      for (const std::string before : {"", "prefix_"}) {
        std::string out = before;
        append_sha256_hex(out, text, digits);
        // substr stops at the end of the text, so asking for 100 digits expects all 64, with the
        // earlier contents still in front.
        EXPECT_EQ(out, before + hex.substr(0, digits)) << digits;
      }
    }
  }
  // An empty range may come with a null pointer and gives an empty text.
  EXPECT_EQ(to_hex(nullptr, 0), "");
  // The values 0x00 and 0x0f show that leading zero digits are kept.
  const unsigned char bytes[] = {0x00, 0x0f, 0xf0, 0xff, 0x9a};
  EXPECT_EQ(to_hex(bytes, sizeof bytes), "000ff0ff9a");
}

}  // namespace
}  // namespace quarn_optimizer_platform::digest
