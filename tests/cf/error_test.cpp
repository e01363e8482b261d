/*
 * Checks how failures become a number and a short text. Boost error codes, exceptions, exception
 * pointers and zt::Error records go through table-driven tests, with small helpers building codes
 * in the system, generic and zt categories. The table from exception_cases is used both as
 * pointers and, after rethrowing, as references, so that the two routes must agree. Success is 0,
 * and a failure with no number of its own gives 125.
 */
#include "cf/error.hpp"

#include <cerrno>
#include <new>
#include <stdexcept>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "application.pb.h"
#include "cf/exception.hpp"

namespace {

boost::system::error_code sys(int e) { return boost::system::error_code(e, boost::system::system_category()); }
boost::system::error_code gen(int e) { return boost::system::error_code(e, boost::system::generic_category()); }
// Takes a plain int so that tests can also build zt codes whose value has no enumerator, such as
// 200 or -5.
boost::system::error_code zt_code(int v) { return boost::system::error_code(v, zt::cf_proto_error_category()); }

TEST(error, error_code_mapping) {
  struct case_t {
    boost::system::error_code ec;
    int expected;
  };
  // Several inputs may share a result: EACCES and EPERM both give 24, and ENOENT gives 23 from the
  // system as well as the generic category. Known zt codes keep their number, so EC_BAD_CONFIG
  // stays 102. What has no mapping gives 125, including zt values 200, -5 and 77, which are not
  // passed through.
  const case_t cases[] = {
      {sys(0), 0},
      {boost::system::error_code(), 0},
      {sys(EACCES), 24},
      {sys(EPERM), 24},
      {sys(ENOENT), 23},
      {sys(ENOTDIR), 25},
      {sys(EROFS), 28},
      {sys(EINVAL), 60},
      {sys(EEXIST), 27},
      {sys(EADDRINUSE), 34},
      {sys(EXDEV), 37},
      {sys(ENOMEM), 21},
      {gen(ENOENT), 23},
      {gen(EPERM), 24},
      {sys(ECONNREFUSED), 125},
      {sys(EBADF), 125},
      {boost::asio::error::operation_aborted, 125},
      {boost::asio::error::eof, 125},
      {zt::make_error_code(zt::EC_BAD_CONFIG), 102},
      {zt::make_error_code(zt::EC_OK), 0},
      {zt::make_error_code(zt::EC_NO_SUCH_ENTRY), 23},
      {zt_code(200), 125},
      {zt_code(-5), 125},
      {zt_code(77), 125},
  };
  for (const case_t& c : cases) EXPECT_EQ(cf_error_code(c.ec), c.expected) << c.ec.category().name() << " " << c.ec.value();
}

TEST(error, category) {
  EXPECT_STREQ(zt::cf_proto_error_category().name(), "zt.Error");
  // Boost compares categories by identity, so make_error_code must use this same object or equal
  // codes would compare as different.
  EXPECT_EQ(&zt::cf_proto_error_category(), &zt::make_error_code(zt::EC_BAD_CONFIG).category());
  struct case_t {
    int value;
    std::string message;
    bool failed;
  };
  // A value without a text of its own is shown as the category name and the number. Any nonzero
  // value counts as a failure, negative ones too.
  const case_t cases[] = {
      {0, "Success", false},
      {102, "Invalid configuration", true},
      {107, "Process terminated by signal", true},
      {200, "zt.Error 200", true},
      {-5, "zt.Error -5", true},
      {77, "zt.Error 77", true},
  };
  for (const case_t& c : cases) {
    EXPECT_EQ(zt_code(c.value).message(), c.message);
    EXPECT_EQ(static_cast<bool>(zt_code(c.value)), c.failed) << c.value;
  }
  // Equal values of different categories are different codes.
  EXPECT_NE(zt_code(ENOENT), sys(ENOENT));
}

struct exception_case_t {
  const char* name;
  std::exception_ptr p;
  int code;
};

// The category decides how a number is read: zt code 1 stays 1, although EPERM, which is also 1 on
// Linux, maps to 24. std::bad_array_new_length derives from std::bad_alloc and so shares its 21.
// Standard exceptions that carry no code give 125.
std::vector<exception_case_t> exception_cases() {
  return {
      {"system_error ENOENT", std::make_exception_ptr(boost::system::system_error(sys(ENOENT))), 23},
      {"filesystem_error EACCES",
       std::make_exception_ptr(boost::filesystem::filesystem_error("stat", "/x", sys(EACCES))), 24},
      {"exception_t EEXIST", vx::util::make_exception_ptr(sys(EEXIST), "mkdir"), 27},
      {"cf_exception_t EACCES", std::make_exception_ptr(cf_exception_t(sys(EACCES), "OrsaD: x")), 24},
      {"cf_exception_t zt 1",
       std::make_exception_ptr(cf_exception_t(zt::make_error_code(zt::EC_MONITOR_IPC_ERROR), "OrsaD: x")), 1},
      {"cf_proto_exception_t 107", std::make_exception_ptr(cf_proto_exception_t(zt::EC_APP_TERMINATED, "t")), 107},
      {"bad_alloc", std::make_exception_ptr(std::bad_alloc()), 21},
      {"bad_array_new_length", std::make_exception_ptr(std::bad_array_new_length()), 21},
      {"runtime_error", std::make_exception_ptr(std::runtime_error("Protocol error")), 125},
      {"logic_error", std::make_exception_ptr(std::logic_error("x")), 125},
  };
}

TEST(error, exception_and_pointer_mapping) {
  for (const exception_case_t& c : exception_cases()) {
    EXPECT_EQ(cf_error_code(c.p), c.code) << c.name;
    // Rethrowing gives access to the exception as a std::exception reference, which exercises the
    // other overloads. They have to find the derived type at run time, since the static type here
    // is only the base.
    try {
      std::rethrow_exception(c.p);
    } catch (const std::exception& e) {
      EXPECT_EQ(cf_error_code(e), c.code) << c.name;
      EXPECT_EQ(cf_to_error_code(e), cf_to_error_code(c.p)) << c.name;
    }
  }
}

// A null pointer means success. A thrown value that does not derive from std::exception still gets
// a text, but its code is 125: a bare zt::EC_BAD_CONFIG is named in the text, yet does not give
// 102.
TEST(error, pointers_holding_no_standard_exception) {
  EXPECT_EQ(cf_error_code(std::exception_ptr()), 0);
  EXPECT_EQ(cf_to_error_code(std::exception_ptr()), zt::make_error_code(zt::EC_OK));
  EXPECT_EQ(cf_what(std::exception_ptr()), "Success");

  std::exception_ptr thrown_code = std::make_exception_ptr(zt::EC_BAD_CONFIG);
  EXPECT_EQ(cf_what(thrown_code), "ErrorCode: Invalid configuration");
  EXPECT_EQ(cf_error_code(thrown_code), 125);

  std::exception_ptr thrown_int = std::make_exception_ptr(7);
  EXPECT_EQ(cf_what(thrown_int), "Unexpected exception");
  EXPECT_EQ(cf_error_code(thrown_int), 125);
}

TEST(error, short_text) {
  struct case_t {
    const char* what;
    const char* shown;
  };
  // Only a text that starts with exactly "boost::" is shortened. Leading qualifiers are dropped as
  // long as a plain identifier is followed by "::", so "boost::a::b::c" gives "c", while the
  // hyphen in "boost::a-b::c" stops the cutting after "boost::". The directory iterator's
  // constructor becomes "opendir", but only with the full boost::filesystem qualifier and a colon
  // right after "construct".
  const case_t cases[] = {
      {"boost::", ""},
      {"boost::filesystem::status: Permission denied: \"/x\"", "status: Permission denied: \"/x\""},
      {"boost::a::b::c", "c"},
      {"boost::a::b::", ""},
      {"boost:::x", ":x"},
      {"boost::a:b", "a:b"},
      {"boost::a-b::c", "a-b::c"},
      {"boost::filesystem::directory_iterator::construct: No such file or directory: \"/n\"",
       "opendir: No such file or directory: \"/n\""},
      {"boost::filesystem::directory_iterator::construct:", "opendir:"},
      {"boost::filesystem::directory_iterator::construct", "construct"},
      {"boost::filesystem::directory_iterator::constructor: x", "constructor: x"},
      {"boost::x::directory_iterator::construct: y", "construct: y"},
      {" boost::a::b", " boost::a::b"},
      {"xboost::a::b", "xboost::a::b"},
      {"boost:", "boost:"},
      {"Boost::a::b", "Boost::a::b"},
      {"", ""},
      {"Protocol error", "Protocol error"},
  };
  for (const case_t& c : cases) EXPECT_STREQ(cf_what(std::runtime_error(c.what)), c.shown) << c.what;
}

TEST(error, short_text_points_into_the_exception) {
  std::runtime_error e("boost::system::x");
  // This compares addresses, not characters. "boost::system::" is 15 characters long, so the
  // result must be a pointer into the text held by e, which is valid only as long as the exception
  // lives.
  EXPECT_EQ(cf_what(e), e.what() + 15);
}

TEST(error, short_text_of_memory_shortage) {
  EXPECT_STREQ(cf_what(std::bad_alloc()), "Not enough memory");
  // The fixed text applies to std::bad_alloc itself; a derived class keeps its own what(), even
  // though both map to code 21.
  std::bad_array_new_length derived;
  EXPECT_STREQ(cf_what(derived), derived.what());
  EXPECT_EQ(cf_what(std::make_exception_ptr(std::bad_alloc())), "Not enough memory");
}

TEST(error, short_text_of_real_file_system_errors) {
  try {
    // A real failure is needed here because the shortening depends on the exact wording Boost puts
    // into what(); the table above only uses handwritten texts.
    boost::filesystem::directory_iterator it("/nonexistent/vx-dir");
    FAIL() << "listed a missing directory";
  } catch (const boost::filesystem::filesystem_error& e) {
    std::string shown = cf_what(e);
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // text depends on the system.
    EXPECT_EQ(shown.rfind("opendir: ", 0), 0u) << shown << " from " << e.what();
    EXPECT_EQ(cf_what(std::current_exception()), shown);
    EXPECT_EQ(cf_error_code(e), 23);
  }
}

TEST(error, texts_of_codes) {
  struct case_t {
    int code;
    const char* text;
  };
  // A number without a text is shown bare, so 77 gives "77", whereas the message of the error
  // category for the same value is "zt.Error 77".
  const case_t cases[] = {
      {0, "Success"},
      {1, "Error on monitor channel"},
      {23, "No such file or directory"},
      {102, "Invalid configuration"},
      {107, "Process terminated by signal"},
      {125, "Unexpected error"},
      {77, "77"},
      {-3, "-3"},
      {1000, "1000"},
  };
  for (const case_t& c : cases) EXPECT_EQ(cf_error_code_text(static_cast<zt::ErrorCode>(c.code)), c.text);

  const auto* apps = zt::Application_descriptor();
  // FindValueByNumber returns null for a number the enum lacks, so 99, 52 and 107 must stay
  // defined for these dereferences.
  EXPECT_EQ(cf_enum_value_text(*apps->FindValueByNumber(99)), "APP_GENERIC");
  EXPECT_EQ(cf_enum_value_text(*apps->FindValueByNumber(52)), "VexaD");
  EXPECT_EQ(cf_enum_value_text(*zt::ErrorCode_descriptor()->FindValueByNumber(107)), "Process terminated by signal");
}

TEST(error, error_records) {
  struct case_t {
    const char* name;
    std::optional<int> code;
    std::optional<std::string> what;
    bool failure;
    std::string text;
  };
  // The code alone decides whether a record is a failure: when it is absent or 0, the pointer is
  // null even if there is a text. A text that is present wins over the text of the code, even when
  // empty, so code 23 with "" shows "" and not "No such file or directory".
  const case_t cases[] = {
      {"no code", std::nullopt, std::nullopt, false, "Success"},
      {"no code with text", std::nullopt, "ignored", false, "ignored"},
      {"ok with text", 0, "ignored", false, "ignored"},
      {"23 without text", 23, std::nullopt, true, "No such file or directory"},
      {"23 with empty text", 23, "", true, ""},
      {"102 with text", 102, "x", true, "x"},
  };
  for (const case_t& c : cases) {
    zt::Error error;
    if (c.code) error.set_code(static_cast<zt::ErrorCode>(*c.code));
    if (c.what) error.set_what(*c.what);
    EXPECT_EQ(cf_error_text(error), c.text) << c.name;
    std::exception_ptr p = cf_error_to_exception_ptr(error);
    EXPECT_EQ(static_cast<bool>(p), c.failure) << c.name;
    // Rethrowing a null exception_ptr is undefined, so the success records stop here.
    if (!p) continue;
    try {
      std::rethrow_exception(p);
    } catch (const cf_proto_exception_t& e) {
      EXPECT_EQ(e.code, *c.code) << c.name;
      EXPECT_EQ(e.what(), c.text) << c.name;
    }
    EXPECT_EQ(cf_error_code(p), *c.code) << c.name;
  }
}

TEST(error, pointer_of_an_error_code) {
  // A code that means success gives a null pointer whatever its category, so callers can test the
  // pointer itself for failure.
  EXPECT_FALSE(cf_to_exception_ptr(boost::system::error_code()));
  EXPECT_FALSE(cf_to_exception_ptr(zt::make_error_code(zt::EC_OK)));
  std::exception_ptr p = cf_to_exception_ptr(sys(EPERM));
  try {
    std::rethrow_exception(p);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), sys(EPERM));
  }
  EXPECT_EQ(cf_error_code(p), 24);
}

TEST(error, suite_exceptions) {
  // Unlike boost::system::system_error, which appends the message of the code to what(), this type
  // shows the given text alone.
  cf_exception_t e(zt::make_error_code(zt::EC_MONITOR_IPC_ERROR), "OrsaD: broken");
  EXPECT_STREQ(e.what(), "OrsaD: broken");
  EXPECT_EQ(e.code(), zt::make_error_code(zt::EC_MONITOR_IPC_ERROR));
  cf_proto_exception_t p(zt::EC_BAD_CONFIG, "bad");
  EXPECT_STREQ(p.what(), "bad");
  EXPECT_EQ(p.code, zt::EC_BAD_CONFIG);
}

}  // namespace
