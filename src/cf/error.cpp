/*
 * Converts failures between zt::ErrorCode values, boost error codes and C++ exceptions, and
 * derives display texts for them. Exceptions and exception pointers are first reduced to a boost
 * code by cf_to_error_code, and cf_error_code then maps that code to a zt::ErrorCode, so the errno
 * table is needed in one place only. Suite codes travel inside boost codes under one category
 * object, which is recognised by its address.
 */
#include "cf/error.hpp"

#include <cerrno>
#include <new>
#include <string_view>
#include <typeinfo>

#include <boost/system/system_error.hpp>
#include <google/protobuf/descriptor.h>

#include "proto/enum_text.hpp"

namespace zt {

const char* cf_proto_error_impl_t::name() const noexcept { return "zt.Error"; }

// An error_code can hold any int, so the value is checked before the cast; a number the enum lacks
// still gives a readable text made of the category name and the number.
std::string cf_proto_error_impl_t::message(int value) const {
  if (zt::ErrorCode_IsValid(value)) return cf_error_code_text(static_cast<zt::ErrorCode>(value));
  return "zt.Error " + std::to_string(value);
}

const boost::system::error_category& cf_proto_error_category() {
  // Built on the first call, so static initialisers elsewhere can already use it. Each call
  // returns the same object, which the address comparison in cf_error_code relies on.
  static const cf_proto_error_impl_t category;
  return category;
}

boost::system::error_code make_error_code(zt::ErrorCode code) {
  return boost::system::error_code(static_cast<int>(code), cf_proto_error_category());
}

}  // namespace zt

cf_exception_t::cf_exception_t(const boost::system::error_code& ec, const std::string& text)
    : std::runtime_error(text), code_(ec) {}

cf_exception_t::~cf_exception_t() = default;

cf_proto_exception_t::cf_proto_exception_t(zt::ErrorCode code, const std::string& text)
    : std::runtime_error(text), code(code) {}

cf_proto_exception_t::cf_proto_exception_t(const zt::Error& error)
    : std::runtime_error(cf_error_text(error)), code(error.code()) {}

cf_proto_exception_t::~cf_proto_exception_t() = default;

zt::ErrorCode cf_error_code(const boost::system::error_code& ec) {
  // A suite code passes unchanged. A number in this category that the enum does not define falls
  // through, matches no generic condition below and ends as EC_UNEXPECTED_ERROR.
  if (&ec.category() == &zt::cf_proto_error_category() && zt::ErrorCode_IsValid(ec.value()))
    return static_cast<zt::ErrorCode>(ec.value());

  struct mapping_t {
    int errno_value;
    zt::ErrorCode code;
  };
  static const mapping_t mappings[] = {
      {0, zt::EC_OK},
      {EACCES, zt::EC_PERMISSION_DENIED},
      {EPERM, zt::EC_PERMISSION_DENIED},
      {ENOENT, zt::EC_NO_SUCH_ENTRY},
      {ENOTDIR, zt::EC_NOT_A_DIRECTORY},
      {EROFS, zt::EC_READ_ONLY_FS},
      {EINVAL, zt::EC_INVALID_ARGUMENT},
      {EEXIST, zt::EC_FILE_EXISTS},
      {EADDRINUSE, zt::EC_NAME_ALREADY_IN_USE},
      {EXDEV, zt::EC_CROSS_DEVICE_LINK},
      {ENOMEM, zt::EC_NO_MEMORY},
  };
  // Comparing with a condition rather than a code lets other categories match through their own
  // mapping: EACCES from the system category equals the generic EACCES and gives
  // EC_PERMISSION_DENIED.
  for (const mapping_t& m : mappings)
    if (ec == boost::system::error_condition(m.errno_value, boost::system::generic_category()))
      return m.code;
  return zt::EC_UNEXPECTED_ERROR;
}

zt::ErrorCode cf_error_code(const std::exception& e) { return cf_error_code(cf_to_error_code(e)); }

zt::ErrorCode cf_error_code(std::exception_ptr p) { return cf_error_code(cf_to_error_code(p)); }

// The casts test the dynamic type, so classes derived from system_error, such as boost's
// filesystem_error, keep their code. Exceptions that match none of the tests lose their detail and
// become EC_UNEXPECTED_ERROR.
boost::system::error_code cf_to_error_code(const std::exception& e) {
  if (auto* s = dynamic_cast<const boost::system::system_error*>(&e)) return s->code();
  if (auto* p = dynamic_cast<const cf_proto_exception_t*>(&e)) return zt::make_error_code(p->code);
  if (auto* c = dynamic_cast<const cf_exception_t*>(&e)) return c->code();
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return zt::make_error_code(zt::EC_NO_MEMORY);
  return zt::make_error_code(zt::EC_UNEXPECTED_ERROR);
}

boost::system::error_code cf_to_error_code(std::exception_ptr p) {
  // An empty pointer stands for success here, unlike an unknown exception, which is a failure.
  if (!p) return zt::make_error_code(zt::EC_OK);
  try {
    // The held object can only be examined by throwing it again; the handlers then pick the code
    // by type, as the overload for references does with its casts.
    std::rethrow_exception(p);
  } catch (const std::bad_alloc&) {
    return zt::make_error_code(zt::EC_NO_MEMORY);
  } catch (const boost::system::system_error& e) {
    return e.code();
  } catch (const cf_exception_t& e) {
    return e.code();
  } catch (const cf_proto_exception_t& e) {
    return zt::make_error_code(e.code);
  } catch (...) {
    return zt::make_error_code(zt::EC_UNEXPECTED_ERROR);
  }
}

namespace {

// Plain ASCII ranges keep the result independent of the locale and accept negative char values,
// which the <cctype> functions do not.
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of the leading "boost::" followed by as many "word::" groups as
// possible, or 0 when the text does not start with "boost::".
std::size_t qualifier_length(const char* text) {
  static const char boost_prefix[] = "boost::";
  std::size_t n = 0;
  // A text shorter than the prefix differs at its terminating zero, so nothing beyond its end is
  // read.
  for (; boost_prefix[n] != '\0'; ++n)
    if (text[n] != boost_prefix[n]) return 0;
  // n stays just after the last complete "word::" group. For "boost::filesystem::open: failed" it
  // goes from 7 to 19 and stops there, because "open" is followed by a single colon.
  for (;;) {
    std::size_t end = n;
    while (is_word_char(text[end])) ++end;
    if (end == n || text[end] != ':' || text[end + 1] != ':') return n;
    n = end + 2;
  }
}

}  // namespace

const char* cf_what(const std::exception& e) {
  const char* text = e.what();
  // Building the rewritten text can fail for lack of memory; the caller then gets the original
  // text instead of a second exception.
  try {
    if (std::size_t n = qualifier_length(text); n > 0) {
      static const std::string_view iterator_prefix = "boost::filesystem::directory_iterator::";
      static const std::string_view construct = "construct:";
      const char* rest = text + n;
      // The scan stops before "construct:", as that has only one colon.
      // "boost::filesystem::directory_iterator::construct: No such file" thus becomes "opendir: No
      // such file".
      if (std::string_view(text, n) == iterator_prefix && std::string_view(rest).starts_with(construct)) {
        // The buffer must outlive this call because a bare pointer to it is returned; being per
        // thread, it cannot be overwritten by another thread's rewrite.
        thread_local std::string rewritten;
        rewritten = "opendir:";
        rewritten += rest + construct.size();
        return rewritten.c_str();
      }
      return rest;
    }
  } catch (...) {
    // Falls through to the whole text.
  }
  // The exact type is compared, so classes derived from std::bad_alloc keep their own text.
  if (typeid(e) == typeid(std::bad_alloc)) return "Not enough memory";
  return text;
}

std::string cf_what(std::exception_ptr p) {
  if (!p) return cf_error_code_text(zt::EC_OK);
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    // The text is copied into the returned string while p still holds the exception; a bare
    // pointer could dangle once p, perhaps the last owner, is gone.
    return cf_what(e);
  } catch (zt::ErrorCode code) {
    return "ErrorCode: " + cf_error_code_text(code);
  } catch (...) {
    return "Unexpected exception";
  }
}

std::string cf_enum_value_text(const google::protobuf::EnumValueDescriptor& value) {
  return zt::enum_display_text(value.type(), value.number()).value_or(value.name());
}

// When the lookup finds no text, the number itself is shown, so a code unknown to this build can
// still be reported.
std::string cf_error_code_text(zt::ErrorCode code) {
  return zt::enum_display_text<zt::ErrorCode>(static_cast<int>(code)).value_or(std::to_string(static_cast<int>(code)));
}

// Presence decides, not content: a `what` that is set but empty is returned as an empty text.
std::string cf_error_text(const zt::Error& error) {
  return error.has_what() ? error.what() : cf_error_code_text(error.code());
}

std::exception_ptr cf_error_to_exception_ptr(const zt::Error& error) {
  // The code alone decides: an error that carries a text but no code, or EC_OK, counts as success
  // and its text is dropped.
  if (!error.has_code() || error.code() == zt::EC_OK) return nullptr;
  return std::make_exception_ptr(cf_proto_exception_t(error));
}

std::exception_ptr cf_to_exception_ptr(const boost::system::error_code& ec) {
  if (!ec) return nullptr;
  return std::make_exception_ptr(boost::system::system_error(ec));
}
