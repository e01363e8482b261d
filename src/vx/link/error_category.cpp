/*
 * Translates refused channel opens between wire reasons and exceptions, in both directions. Both
 * directions divide the reasons at open_reason_base, so a code of this category comes back as the
 * same code after crossing the wire.
 */
#include "vx/link/error_category.hpp"

#include <boost/system/system_error.hpp>

#include "cf/exception.hpp"
#include "ssh/error.hpp"

namespace vx::link {

const char* error_category_t::name() const noexcept { return "Open VexaD channel"; }

std::string error_category_t::message(int code) const {
  switch (code) {
    case channel_data_invalid:
      return "channel type specific data invalid";
    case incompatible_versions:
      return "incompatible protocol versions";
    default:
      return "error " + std::to_string(code);
  }
}

const boost::system::error_category& error_category() {
  // Error categories compare by address, so the tests against error_category() need this single
  // instance.
  static const error_category_t category;
  return category;
}

boost::system::error_code make_error_code(int code) { return {code, error_category()}; }

std::exception_ptr make_open_error(std::uint32_t reason, const std::string& description) {
  // For example, 0xFE000002 becomes code 2, incompatible_versions, while reason 1 lies below the
  // base and stays an SSH code.
  const boost::system::error_code code =
      reason < open_reason_base ? zt::ssh::make_open_channel_error_code(static_cast<int>(reason))
                                : make_error_code(static_cast<int>(reason - open_reason_base));
  return util::make_exception_ptr(code, description);
}

std::pair<std::uint32_t, std::string> open_failure_of(std::exception_ptr error) {
  if (!error) return {zt::ssh::open_administratively_prohibited, std::string()};
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    const auto& code = e.code();
    // Value 1 goes out as 0xFE000001. Codes of foreign categories have no reason of their own, so
    // below they become "administratively prohibited" and keep only their text.
    if (code.category() == error_category()) {
      return {open_reason_base + static_cast<std::uint32_t>(code.value()), e.what()};
    }
    if (code.category() == zt::ssh::open_channel_failure_category()) {
      return {static_cast<std::uint32_t>(code.value()), e.what()};
    }
    return {zt::ssh::open_administratively_prohibited, e.what()};
  } catch (const std::exception& e) {
    return {zt::ssh::open_administratively_prohibited, e.what()};
  } catch (...) {
    return {zt::ssh::open_administratively_prohibited, std::string()};
  }
}

}  // namespace vx::link
