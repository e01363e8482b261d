/*
 * Checks the errors that report a failed handshake: the text gains the "SSH handshake: " prefix
 * while the code stays that of the cause. make_handshake_error wraps an SSH exception,
 * key_material_error turns a boost system_error into one so that it can take the same path, and
 * make_handshake_timeout builds its error from the deadline.
 */
#include "vx/link/handshake_error.hpp"

#include <chrono>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "cf/exception.hpp"
#include "ssh/error.hpp"

namespace vx::link {
namespace {

using namespace std::chrono_literals;

TEST(handshake_error_test, ssh_failures_keep_their_code_under_the_handshake_prefix) {
  struct case_t {
    const char* name;
    zt::ssh::exception_t error;
    std::string text;
  };
  // A description takes the place of the code's own message: the first row reads "Bad key usage",
  // not the signature mismatch text. Only an empty description lets what() through.
  const case_t cases[] = {
      {"with a description",
       zt::ssh::exception_t(zt::ssh::make_error_code(zt::ssh::host_key_signature_mismatch),
                            zt::ssh::disconnect_key_exchange_failed, "Bad key usage"),
       "SSH handshake: Bad key usage"},
      {"without a description: what() instead",
       zt::ssh::exception_t(zt::ssh::make_error_code(zt::ssh::no_common_kex_algorithm),
                            zt::ssh::disconnect_key_exchange_failed, ""),
       "SSH handshake: No common key exchange algorithm"},
      {"a protocol error", zt::ssh::exception_t::invalid_message_format("Key exchange"),
       "SSH handshake: Key exchange: Invalid message format"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    const std::exception_ptr error = make_handshake_error(c.error);
    EXPECT_EQ(util::exception_text(error), c.text);
    EXPECT_EQ(util::error_code_of(error), c.error.code());
  }
}

TEST(handshake_error_test, reader_failures_travel_as_ssh_exceptions) {
  const boost::system::system_error failure(zt::ssh::make_error_code(zt::ssh::invalid_x509_certificate));
  const zt::ssh::exception_t error = key_material_error(failure);
  EXPECT_EQ(error.code(), failure.code());
  // A plain system_error carries no disconnect reason, so the conversion has to supply this one.
  EXPECT_EQ(error.disconnect_reason(), zt::ssh::disconnect_key_exchange_failed);
  EXPECT_EQ(util::exception_text(make_handshake_error(error)), "SSH handshake: Invalid X.509 certificate");
}

TEST(handshake_error_test, timeout_names_the_deadline) {
  struct case_t {
    std::chrono::steady_clock::duration deadline;
    std::string text;
  };
  // The field's type drops the unit of the literal, so the text depends on the value: 60s is a
  // whole number of seconds and prints as "60 s", while 1500ms is not and stays in milliseconds
  // instead of being rounded.
  const case_t cases[] = {
      {60s, "SSH handshake: Timed out after 60 s"},
      {200ms, "SSH handshake: Timed out after 200 ms"},
      {1500ms, "SSH handshake: Timed out after 1500 ms"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text);
    const std::exception_ptr error = make_handshake_timeout(c.deadline);
    EXPECT_EQ(util::exception_text(error), c.text);
    EXPECT_EQ(util::error_code_of(error), boost::system::error_code(boost::asio::error::timed_out));
  }
}

}  // namespace
}  // namespace vx::link
