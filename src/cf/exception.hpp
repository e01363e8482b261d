#pragma once

#include <exception>
#include <optional>
#include <string>

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace vx::util {

// A system error that shows a text of its own instead of the code's message,
// so that handlers catching system errors still see the code.
class exception_t : public boost::system::system_error {
public:
  explicit exception_t(const boost::system::error_code& ec);
  exception_t(const boost::system::error_code& ec, const std::string& text);
  exception_t(const boost::system::error_code& ec, const char* text);
  ~exception_t() override;

  const char* what() const noexcept override;

  std::string text;
};

std::exception_ptr make_exception_ptr(const boost::system::error_code& ec);
std::exception_ptr make_exception_ptr(const boost::system::error_code& ec, const std::string& text);
std::exception_ptr make_exception_ptr(const boost::system::error_code& ec, const char* text);

// The code of a held system error, or nothing for any other exception and for
// an empty pointer.
std::optional<boost::system::error_code> error_code_of(std::exception_ptr p);

// what() of a held standard exception, unshortened; "Unexpected exception" for
// anything else and an empty text for an empty pointer.
std::string exception_text(std::exception_ptr p);

}  // namespace vx::util
