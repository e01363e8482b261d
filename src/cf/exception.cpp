/*
 * Provides a system error whose what() is a chosen text, with helpers that wrap it in an exception
 * pointer and read a code or text back out of one. The text is fixed at construction, where an
 * empty one gives way to the code's message. Reading back works by rethrowing the held exception
 * and catching it by type.
 */
#include "cf/exception.hpp"

namespace vx::util {

exception_t::exception_t(const boost::system::error_code& ec)
    : boost::system::system_error(ec), text(ec.message()) {}

exception_t::exception_t(const boost::system::error_code& ec, const std::string& text)
    : boost::system::system_error(ec), text(text.empty() ? ec.message() : text) {}

// Null is tested before the first character is read; null and "" both select the code's message.
exception_t::exception_t(const boost::system::error_code& ec, const char* text)
    : boost::system::system_error(ec),
      text(text != nullptr && text[0] != '\0' ? std::string(text) : ec.message()) {}

exception_t::~exception_t() = default;

// The pointer refers to the public member, so changing `text` invalidates results handed out
// earlier.
const char* exception_t::what() const noexcept { return text.c_str(); }

std::exception_ptr make_exception_ptr(const boost::system::error_code& ec) {
  return std::make_exception_ptr(exception_t(ec));
}

std::exception_ptr make_exception_ptr(const boost::system::error_code& ec, const std::string& text) {
  return std::make_exception_ptr(exception_t(ec, text));
}

std::exception_ptr make_exception_ptr(const boost::system::error_code& ec, const char* text) {
  return std::make_exception_ptr(exception_t(ec, text));
}

std::optional<boost::system::error_code> error_code_of(std::exception_ptr p) {
  if (!p) return std::nullopt;
  try {
    std::rethrow_exception(p);
  } catch (const boost::system::system_error& e) {
    return e.code();
  } catch (...) {
    return std::nullopt;
  }
}

std::string exception_text(std::exception_ptr p) {
  if (!p) return std::string();
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unexpected exception";
  }
}

}  // namespace vx::util
