/*
 * Checks SHA-1 in its one-shot and streaming forms. Known digests pin the one-shot overloads,
 * which then serve as the reference for the streaming calls. Those run init, update and final on a
 * fresh context per case.
 */
#include "vx/link/sha1.hpp"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace vx::pki {
namespace {

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  // Unsigned, since a plain char may be signed: 0xa9 would then shift to a negative index.
  for (const unsigned char c : bytes) {
    text.push_back(digits[c >> 4]);
    text.push_back(digits[c & 15]);
  }
  return text;
}

TEST(sha1, known_digests) {
  const struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(hex(sha1(c.input)), c.digest);
    EXPECT_EQ(hex(sha1(c.input.data(), c.input.size())), c.digest);
  }
}

TEST(sha1, pieces_give_the_digest_of_the_whole) {
  std::string data;
  for (int i = 0; i < 10000; ++i) data.push_back(static_cast<char>(i * 7));
  // SHA-1 works on 64-byte blocks: 63 straddles them, 64 matches them, 10000 is a single update.
  for (const std::size_t piece : {1u, 63u, 64u, 4096u, 10000u}) {
    SCOPED_TRACE(piece);
    SHA_CTX context;
    sha1_init(&context);
    // The last piece may be short: with 4096 it is 1808 bytes.
    for (std::size_t at = 0; at < data.size(); at += piece)
      sha1_update(&context, data.data() + at, std::min(piece, data.size() - at));
    std::string digest(20, '\0');
    sha1_final(&context, digest.data(), 20);
    EXPECT_EQ(digest, sha1(data));
  }
}

TEST(sha1, final_copies_at_most_twenty_bytes) {
  const std::string full = sha1("abc");
  for (const std::size_t length : {0u, 8u, 20u, 32u}) {
    SCOPED_TRACE(length);
    SHA_CTX context;
    sha1_init(&context);
    sha1_update(&context, "abc", 3);
    // The filler reveals writes past the digest: at length 32, bytes 20 to 39 must stay 0x5a.
    std::string out(40, '\x5a');
    sha1_final(&context, out.data(), length);
    const std::size_t copied = std::min<std::size_t>(length, 20);
    EXPECT_EQ(out.substr(0, copied), full.substr(0, copied));
    EXPECT_EQ(out.substr(copied), std::string(40 - copied, '\x5a'));
  }
}

}  // namespace
}  // namespace vx::pki
