/*
 * Checks bio_t over its three backings: a growing memory buffer, the caller's own bytes and a
 * file, using raw OpenSSL calls on get() and comparing what comes back, including how a failed
 * open is reported.
 */
#include "vx/link/bio.hpp"

#include <string>
#include <vector>

#include <boost/asio/ssl/error.hpp>
#include <boost/filesystem/exception.hpp>
#include <gtest/gtest.h>
#include <openssl/bio.h>

#include "support/temp_dir.hpp"

namespace vx::pki {
namespace {

TEST(bio, memory_bio_collects_writes) {
  bio_t bio;
  EXPECT_EQ(bio.memory_contents(), "");
  BIO_write(bio.get(), "hello ", 6);
  BIO_write(bio.get(), "world", 5);
  EXPECT_EQ(bio.memory_contents(), "hello world");
}

TEST(bio, reads_the_callers_bytes_in_place) {
  // The explicit length, 9 + 9 + 1 + 5 = 24, carries the data past the embedded NUL; without it
  // the string would stop at 18.
  const std::string data("line one\nline two\n\0after", 24);
  bio_t bio(data.data(), data.size());
  char buffer[64];
  EXPECT_EQ(BIO_read(bio.get(), buffer, sizeof(buffer)), 24);
  EXPECT_EQ(std::string(buffer, 24), data);
  // Read-only: writing fails.
  EXPECT_LE(BIO_write(bio.get(), "x", 1), 0);
}

TEST(bio, empty_buffers_read_nothing) {
  const std::vector<char> empty;
  // data() of an empty vector may be null, so this also covers a null pointer with size 0.
  bio_t bio(empty.data(), empty.size());
  char buffer[4];
  EXPECT_LE(BIO_read(bio.get(), buffer, sizeof(buffer)), 0);
}

TEST(bio, files) {
  vx::test::temp_dir_t dir;
  const std::string path = dir.file("data");
  {
    // The writer's scope ends before the reader opens, since file output may stay buffered until
    // the BIO is freed.
    bio_t bio(path, "w");
    BIO_puts(bio.get(), "written");
  }
  bio_t bio(path, "r");
  char buffer[16];
  EXPECT_EQ(BIO_read(bio.get(), buffer, sizeof(buffer)), 7);
}

TEST(bio, open_failure_is_a_filesystem_error) {
  vx::test::temp_dir_t dir;
  const std::string missing = dir.file("missing");
  try {
    bio_t bio(missing, "r");
    FAIL() << "no exception";
  } catch (const boost::filesystem::filesystem_error& e) {
    EXPECT_EQ(e.path1().string(), missing);
    EXPECT_EQ(&e.code().category(), &boost::asio::error::get_ssl_category());
    EXPECT_NE(e.code().value(), 0);
    // rfind from position 0 can match only at the start, making this a prefix test.
    EXPECT_EQ(std::string(e.what()).rfind("BIO_new_file", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace vx::pki
