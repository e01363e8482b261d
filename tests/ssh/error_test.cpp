/*
 * Checks how plain integer codes become text and how they compare, for three Boost.System
 * categories: SSH errors, disconnect reasons and refused channel opens. The table tests push
 * numbers through the matching make function and compare the message, including numbers with no
 * text of their own. The last two tests cover equality between codes and conditions, where the
 * category counts as much as the number.
 */
#include "ssh/error.hpp"

#include <cerrno>
#include <string>

#include <boost/system/error_code.hpp>
#include <gtest/gtest.h>

namespace zt::ssh {
namespace {

struct message_case_t {
  // A plain int, so that a row can also hold numbers without a name, such as 42 or -1.
  int code;
  const char* message;
};

TEST(error_category, names) {
  EXPECT_STREQ(error_category().name(), "SSH");
  EXPECT_STREQ(disconnect_category().name(), "Disconnect");
  EXPECT_STREQ(open_channel_failure_category().name(), "Open channel");
}

TEST(error_category, ssh_messages) {
  // Codes 0 to 23 have fixed texts. Anything else, negative numbers included, must fall back to
  // "SSH error " plus the number, so adding a code 24 means changing its row here.
  const message_case_t cases[] = {
      {0, "No error"},
      {1, "Protocol error"},
      {2, "MAC error"},
      {3, "No common key exchange algorithm"},
      {4, "No common host key algorithm"},
      {5, "No common encryption algorithm"},
      {6, "No common MAC algorithm"},
      {7, "No common compression algorithm"},
      {8, "Requested service is not available"},
      {9, "Host key signature mismatch"},
      {10, "Non-supported private key type"},
      {11, "Encrypted private key is not supported"},
      {12, "Invalid RSA private key"},
      {13, "Invalid DSA private key"},
      {14, "Empty certificate chain"},
      {15, "Invalid X.509 certificate"},
      {16, "No RSA public key"},
      {17, "RSA key pair mismatch"},
      {18, "No public key available"},
      {19, "Canceled"},
      {20, "End of channel data"},
      {21, "Channel has been closed"},
      {22, "Invalid private key"},
      {23, "Key pair mismatch"},
      {24, "SSH error 24"},
      {42, "SSH error 42"},
      {-1, "SSH error -1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(make_error_code(c.code).message(), c.message) << c.code;
    // Compares addresses, so error_category() has to return one shared object and not a new one
    // per call.
    EXPECT_EQ(&make_error_code(c.code).category(), &error_category());
  }
}

TEST(error_category, disconnect_messages) {
  // Numbers without a text keep the prefix and show the number: 0, 4, 16 and -3. The 4 is a gap
  // inside the known range, so a plain upper-bound check in the lookup would not be enough.
  const message_case_t cases[] = {
      {0, "Disconnected: 0"},
      {1, "Disconnected: host not allowed to connect"},
      {2, "Disconnected: protocol error"},
      {3, "Disconnected: key exchange failed"},
      {4, "Disconnected: 4"},
      {5, "Disconnected: MAC error"},
      {6, "Disconnected: compression error"},
      {7, "Disconnected: service not available"},
      {8, "Disconnected: protocol version not supported"},
      {9, "Disconnected: host key not verifiable"},
      {10, "Disconnected: connection lost"},
      {11, "Disconnected: disconnected by application"},
      {12, "Disconnected: too many connections"},
      {13, "Disconnected: canceled by user"},
      {14, "Disconnected: no more auth methods available"},
      {15, "Disconnected: illegal user name"},
      {16, "Disconnected: 16"},
      {-3, "Disconnected: -3"},
  };
  for (const auto& c : cases) EXPECT_EQ(make_disconnect_error_code(c.code).message(), c.message) << c.code;
}

TEST(error_category, open_channel_messages) {
  // The fallback here is the bare number without a prefix: 7 gives "7".
  const message_case_t cases[] = {
      {0, "no error"},
      {1, "administratively prohibited"},
      {2, "connect failed"},
      {3, "unknown channel type"},
      {4, "resource shortage"},
      {7, "7"},
      {-2, "-2"},
  };
  for (const auto& c : cases) EXPECT_EQ(make_open_channel_error_code(c.code).message(), c.message) << c.code;
}

TEST(error_category, canceled_compares_equal_to_generic_operation_canceled) {
  const auto canceled_condition = boost::system::errc::make_error_condition(boost::system::errc::operation_canceled);
  // Comparing a code with a condition asks the categories for equivalence, by default through
  // default_error_condition(). Callers can therefore test for the generic condition without
  // knowing the SSH category.
  EXPECT_EQ(make_error_code(canceled), canceled_condition);
  EXPECT_EQ(make_error_code(canceled).default_error_condition().value(), ECANCELED);
  EXPECT_NE(make_error_code(end_of_channel_data), canceled_condition);
  EXPECT_NE(make_error_code(protocol_error), canceled_condition);
  // Other codes keep their own category as condition.
  EXPECT_EQ(make_error_code(end_of_channel_data).default_error_condition(), make_error_condition(end_of_channel_data));
}

TEST(error_category, conditions_of_each_category) {
  EXPECT_EQ(make_disconnect_error_code(10), make_disconnect_error_condition(10));
  EXPECT_EQ(make_open_channel_error_code(2), make_open_channel_error_condition(2));
  // Both sides hold the number 2 and differ in category only.
  EXPECT_NE(make_disconnect_error_code(2), make_error_code(2));
}

}  // namespace
}  // namespace zt::ssh
