#include "vx/link/openssl_check.hpp"

#include <string>

#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace vx::pki {
namespace {

TEST(openssl_check, ok_does_nothing) { EXPECT_NO_THROW(openssl_check(true, "anything")); }

TEST(openssl_check, failure_carries_the_first_queued_error) {
  ERR_clear_error();
  // Two errors queued: an unknown digest name, then anything after it.
  EXPECT_EQ(EVP_get_digestbyname("no-such-digest"), nullptr);
  ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_ALGORITHM);
  ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
  const unsigned long first = ERR_peek_error();
  try {
    openssl_check(false, "EVP_something");
    FAIL() << "no exception";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code().value(), static_cast<int>(first));
    EXPECT_EQ(&e.code().category(), &boost::asio::error::get_ssl_category());
    EXPECT_EQ(std::string(e.what()), "EVP_something: " + e.code().message());
  }
  // The rest of the queue is not left for the next check to find.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(openssl_check, failure_without_a_queued_error) {
  ERR_clear_error();
  try {
    openssl_check(false, "BIO_new");
    FAIL() << "no exception";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code().value(), 0);
    EXPECT_EQ(std::string(e.what()).rfind("BIO_new: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace vx::pki
