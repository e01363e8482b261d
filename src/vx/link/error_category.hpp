#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include <boost/system/error_code.hpp>

namespace vx::link {

// Why this program refuses a channel-open request. On the wire a code of this
// category travels as 0xFE000000 plus the code, above the RFC 4254 reasons.
class error_category_t : public boost::system::error_category {
public:
  const char* name() const noexcept override;
  std::string message(int code) const override;
};

enum error_t : int {
  channel_data_invalid = 1,
  incompatible_versions = 2,
};

// The first reason code on the wire that belongs to this category.
inline constexpr std::uint32_t open_reason_base = 0xFE000000;

const boost::system::error_category& error_category();

boost::system::error_code make_error_code(int code);

// The exception a refused channel-open request completes with: the reason as
// an "Open channel" code below the base, as a code of this category from it on;
// its what() is the description, or the code's message without one.
std::exception_ptr make_open_error(std::uint32_t reason, const std::string& description);

// The reason and description with which a refusal goes out on the wire.
std::pair<std::uint32_t, std::string> open_failure_of(std::exception_ptr error);

}  // namespace vx::link
