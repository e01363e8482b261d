/*
 * Pins down what the error types of the SSH code report. An exception_t carries an error code, a
 * disconnect reason and a description, and its factories fill in all three. The OpenSSL helpers
 * build a runtime_error from an operation name and an OpenSSL code: openssl_error is handed the
 * code, openssl_failure takes it from the queue. Tests that use the queue clear it first, because
 * an older entry would be reported in place of the one they raise.
 */
#include "ssh/exception.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <gtest/gtest.h>

#include "ssh/error.hpp"

namespace zt::ssh {
namespace {

TEST(exception, full_constructor_keeps_its_fields) {
  const exception_t e(make_disconnect_error_code(10), 11, "gone");
  // The text of what() comes from the code; "gone" shows up in description() only.
  EXPECT_STREQ(e.what(), "Disconnected: connection lost");
  EXPECT_EQ(e.code(), make_disconnect_error_code(10));
  EXPECT_EQ(e.disconnect_reason(), 11u);
  EXPECT_EQ(e.description(), "gone");
}

TEST(exception, code_alone_is_a_key_exchange_failure) {
  const exception_t e(make_error_code(no_common_mac_algorithm));
  EXPECT_STREQ(e.what(), "No common MAC algorithm");
  // Without further arguments the reason is 3 and the description repeats the code's message.
  EXPECT_EQ(e.disconnect_reason(), 3u);
  EXPECT_EQ(e.description(), "No common MAC algorithm");
}

struct factory_case_t {
  exception_t error;
  const char* description;
};

TEST(exception, protocol_error_factories) {
  // An empty service name also drops the ": " separator. 4294967295 is the largest 32-bit value
  // and would print as -1 if it passed through a signed int.
  const factory_case_t cases[] = {
      {exception_t::protocol_error("bad", ""), "bad"},
      {exception_t::protocol_error("bad", "ssh-connection"), "ssh-connection: bad"},
      {exception_t::unexpected_message("ssh-userauth"), "ssh-userauth: Unexpected message"},
      {exception_t::unexpected_message(""), "Unexpected message"},
      {exception_t::unexpected_message(94, "ssh-connection"), "ssh-connection: Unexpected message: 94"},
      {exception_t::unexpected_message(4294967295u, ""), "Unexpected message: 4294967295"},
      {exception_t::invalid_message_format("kex"), "kex: Invalid message format"},
      {exception_t::channel_not_found(4294967295u), "ssh-connection: Channel not found: 4294967295"},
      {exception_t::channel_not_found(0), "ssh-connection: Channel not found: 0"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(c.error.what(), "Protocol error");
    EXPECT_EQ(c.error.code(), make_error_code(protocol_error));
    EXPECT_EQ(c.error.disconnect_reason(), 2u);
    EXPECT_EQ(c.error.description(), c.description);
  }
}

TEST(exception, thrown_by_value_caught_by_reference) {
  try {
    throw exception_t::invalid_message_format("x");
  } catch (const exception_t& e) {
    EXPECT_EQ(e.description(), "x: Invalid message format");
  }
}

TEST(openssl_error, names_the_operation_and_the_openssl_reason) {
  ERR_clear_error();
  EXPECT_EQ(BN_dec2bn(nullptr, nullptr), 0);  // no error queued: use a known code instead
  // Packed by hand and never queued, so the text has to come from the argument.
  const unsigned long code = ERR_PACK(ERR_LIB_BN, 0, BN_R_DIV_BY_ZERO);
  const std::runtime_error e = openssl_error("BN_div", code);
  EXPECT_EQ(std::string(e.what()), std::string("BN_div: ") + ERR_error_string(code, nullptr));
  EXPECT_NE(std::string(e.what()).find("div by zero"), std::string::npos) << e.what();
}

TEST(openssl_error, leaves_the_error_queue_empty) {
  ERR_clear_error();
  ERR_raise(ERR_LIB_BN, BN_R_DIV_BY_ZERO);
  ERR_raise(ERR_LIB_BN, BN_R_NO_INVERSE);
  // ERR_get_error() removes the oldest entry only. The "no inverse" entry is still queued when
  // openssl_error runs, which has to discard it.
  const std::runtime_error e = openssl_error("BN_mod_inverse", ERR_get_error());
  EXPECT_NE(std::string(e.what()).find("div by zero"), std::string::npos) << e.what();
  EXPECT_EQ(ERR_peek_error(), 0u) << "the rest belonged to the same failure";
}

TEST(openssl_failure, takes_the_error_from_the_queue) {
  ERR_clear_error();
  ERR_raise(ERR_LIB_BN, BN_R_DIV_BY_ZERO);
  ERR_raise(ERR_LIB_BN, BN_R_NO_INVERSE);
  const std::runtime_error e = openssl_failure("EVP_DigestFinal_ex");
  // rfind with position 0 can match at the start only, which makes this a prefix test.
  EXPECT_EQ(std::string(e.what()).rfind("EVP_DigestFinal_ex: ", 0), 0u);
  // Of the two queued errors the oldest is reported, as the one nearest to the cause.
  EXPECT_NE(std::string(e.what()).find("div by zero"), std::string::npos) << e.what();
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
}  // namespace zt::ssh
