/*
 * Checks vx::util::exception_t, an exception that pairs a Boost error code with a text, and the
 * helpers that wrap one in an exception_ptr and read code and text back. The last test gives the
 * reading helpers foreign exceptions, a thrown int and a null pointer.
 */
#include "cf/exception.hpp"

#include <cerrno>
#include <stdexcept>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/filesystem/exception.hpp>
#include <gtest/gtest.h>

namespace {

const boost::system::error_code enoent(ENOENT, boost::system::system_category());

TEST(exception, text_falls_back_to_the_code_message) {
  const std::string message = enoent.message();
  const std::string empty;
  struct case_t {
    vx::util::exception_t e;
    std::string what;
  };
  // The std::string and the const char* constructors are both covered. An empty text counts as no
  // text, as does a null pointer, and the message of the code takes its place.
  const case_t cases[] = {
      {vx::util::exception_t(enoent), message},
      {vx::util::exception_t(enoent, std::string("open")), "open"},
      {vx::util::exception_t(enoent, empty), message},
      {vx::util::exception_t(enoent, "read"), "read"},
      {vx::util::exception_t(enoent, ""), message},
      {vx::util::exception_t(enoent, static_cast<const char*>(nullptr)), message},
  };
  for (const case_t& c : cases) {
    EXPECT_EQ(c.e.what(), c.what);
    EXPECT_EQ(c.e.text, c.what);
    EXPECT_EQ(c.e.code(), enoent);
  }
}

TEST(exception, is_caught_as_a_system_error) {
  try {
    throw vx::util::exception_t(boost::asio::error::operation_aborted, "cancelled");
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
    // The catch is by the Boost base class, yet what() must give just "cancelled", without the
    // message of the code that the base would append.
    EXPECT_STREQ(e.what(), "cancelled");
  }
}

TEST(exception, pointers_carry_code_and_text) {
  struct case_t {
    std::exception_ptr p;
    std::string text;
  };
  const case_t cases[] = {
      {vx::util::make_exception_ptr(enoent), enoent.message()},
      {vx::util::make_exception_ptr(enoent, std::string("connect")), "connect"},
      {vx::util::make_exception_ptr(enoent, "bind"), "bind"},
      {vx::util::make_exception_ptr(enoent, ""), enoent.message()},
  };
  for (const case_t& c : cases) {
    EXPECT_EQ(vx::util::exception_text(c.p), c.text);
    // An assertion that ends the test, because the next line dereferences the optional.
    ASSERT_TRUE(vx::util::error_code_of(c.p).has_value());
    EXPECT_EQ(*vx::util::error_code_of(c.p), enoent);
    try {
      std::rethrow_exception(c.p);
    } catch (const vx::util::exception_t& e) {
      EXPECT_EQ(e.text, c.text);
    }
  }
}

TEST(exception, code_and_text_of_other_exceptions) {
  const boost::system::error_code eacces(EACCES, boost::system::system_category());
  struct case_t {
    std::exception_ptr p;
    std::optional<boost::system::error_code> code;
    std::string text;
  };
  // A code is found in anything derived from system_error, filesystem_error included, and what()
  // is then passed on as it stands. Other exceptions give no code. A null pointer gives an empty
  // text here, where cf_what gives "Success".
  const case_t cases[] = {
      {std::make_exception_ptr(boost::system::system_error(eacces)), eacces,
       boost::system::system_error(eacces).what()},
      {std::make_exception_ptr(boost::filesystem::filesystem_error("stat", "/x", eacces)), eacces,
       boost::filesystem::filesystem_error("stat", "/x", eacces).what()},
      // Texts are shown unshortened.
      {std::make_exception_ptr(std::runtime_error("boost::asio::read: eof")), std::nullopt,
       "boost::asio::read: eof"},
      {std::make_exception_ptr(42), std::nullopt, "Unexpected exception"},
      {std::exception_ptr(), std::nullopt, ""},
  };
  for (const case_t& c : cases) {
    EXPECT_EQ(vx::util::error_code_of(c.p), c.code) << c.text;
    EXPECT_EQ(vx::util::exception_text(c.p), c.text);
  }
}

}  // namespace
