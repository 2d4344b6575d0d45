/*
 * Checks the hashing, random and Base64 functions against known vectors, against each other and
 * against malformed input. The digest tests compare the one-shot, piecewise and raw routes. The
 * Base64 tests run a table of pairs in both directions, then list texts that each decoder must
 * refuse.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <set>

namespace quorvane {
namespace {

TEST(Crypto, Sha256KnownVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Pieces give the same digest as the whole.
  const std::string text(100000, 'q');
  Sha256 h;
  // 777 is no multiple of SHA-256's 64-byte block, so pieces straddle block borders. substr
  // shortens the last piece to 544 bytes.
  for (size_t i = 0; i < text.size(); i += 777) h.Update(std::string_view(text).substr(i, 777));
  EXPECT_EQ(h.FinalHex(), Sha256Hex(text));

  Sha256 raw;
  raw.Update("abc");
  EXPECT_EQ(HexEncode(raw.FinalRaw()), Sha256Hex("abc"));
}

TEST(Crypto, HmacSha256KnownVectors) {
  // RFC 4231 test cases 1 and 2.
  EXPECT_EQ(HexEncode(HmacSha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, RandomBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto r = RandomBytes(32);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->size(), 32u);
    seen.insert(*r);
  }
  EXPECT_EQ(seen.size(), 8u);
  // 32 bytes are ten groups of three, giving 40 characters, plus two bytes giving 3 more.
  EXPECT_EQ(Base64Url(*RandomBytes(32)).size(), 43u);  // the token body length
  EXPECT_TRUE(RandomBytes(0)->empty());
}

TEST(Crypto, Base64RoundTrips) {
  struct Case {
    std::string raw;
    const char* std;
    const char* url;
  };
  // The "foobar" prefixes cover zero, one and two leftover bytes. The bytes FB FF give indexes 62,
  // 63 and 60, so they reach both characters in which the alphabets differ.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
      {std::string("\x00\xff\x10", 3), "AP8Q", "AP8Q"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Std(c.raw), c.std);
    EXPECT_EQ(Base64Url(c.raw), c.url);
    auto s = DecodeBase64Std(c.std);
    auto u = DecodeBase64Url(c.url);
    ASSERT_TRUE(s.ok()) << c.std;
    ASSERT_TRUE(u.ok()) << c.url;
    EXPECT_EQ(*s, c.raw);
    EXPECT_EQ(*u, c.raw);
  }
}

TEST(Crypto, Base64RejectsMalformed) {
  // These break, among others, the length rule ("Zg"), the zero leftover bits ("Zh==") and the
  // place of the padding ("Zm=v").
  for (const char* text : {"Zg", "Zg=", "Z===", "Zm9v!", "Zh==", "-_8=", "Zm=v"}) {
    EXPECT_FALSE(DecodeBase64Std(text).ok()) << text;
  }
  for (const char* text : {"Zg==", "Zm8=", "+/8", "Z", "Zh", "Zm9v YQ"}) {
    EXPECT_FALSE(DecodeBase64Url(text).ok()) << text;
  }
}

TEST(Crypto, ConstantTimeEquals) {
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_TRUE(ConstantTimeEquals("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEquals("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEquals("secret", "secret2"));
  // The explicit length keeps the bytes after the NUL. As plain C strings both would end at "a"
  // and compare equal.
  EXPECT_FALSE(ConstantTimeEquals(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace quorvane
