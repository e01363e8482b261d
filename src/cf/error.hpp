#pragma once

#include <exception>
#include <stdexcept>
#include <string>

#include <boost/system/error_code.hpp>

#include "error.pb.h"

namespace google::protobuf {
class EnumValueDescriptor;
}

namespace zt {

// The "zt.Error" category of zt::ErrorCode values. One instance for the whole
// process; codes compare by its address.
class cf_proto_error_impl_t : public boost::system::error_category {
public:
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

const boost::system::error_category& cf_proto_error_category();

boost::system::error_code make_error_code(zt::ErrorCode code);

}  // namespace zt

// A failure with a system-style code, e.g. of the link to OrsaD.
class cf_exception_t : public std::runtime_error {
public:
  cf_exception_t(const boost::system::error_code& ec, const std::string& text);
  ~cf_exception_t() override;

  const boost::system::error_code& code() const noexcept { return code_; }

private:
  boost::system::error_code code_;
};

// A failure that carries a suite error code, e.g. from an error answer.
class cf_proto_exception_t : public std::runtime_error {
public:
  cf_proto_exception_t(zt::ErrorCode code, const std::string& text);
  // Text cf_error_text(error), code error.code().
  explicit cf_proto_exception_t(const zt::Error& error);
  ~cf_proto_exception_t() override;

  zt::ErrorCode code;
};

// Any code, exception or exception pointer as a zt::ErrorCode: suite codes
// unchanged, a few errno conditions mapped, everything else 125.
zt::ErrorCode cf_error_code(const boost::system::error_code& ec);
zt::ErrorCode cf_error_code(const std::exception& e);
zt::ErrorCode cf_error_code(std::exception_ptr p);

boost::system::error_code cf_to_error_code(const std::exception& e);
boost::system::error_code cf_to_error_code(std::exception_ptr p);

// what() without its leading "boost::…::" qualifiers, for log lines. The
// result points into the exception or into a per-thread buffer that the next
// rewrite on the same thread replaces.
const char* cf_what(const std::exception& e);
std::string cf_what(std::exception_ptr p);

// The value's lex option, else its name.
std::string cf_enum_value_text(const google::protobuf::EnumValueDescriptor& value);
// The display text of a code, or the number in decimal when it is no value.
std::string cf_error_code_text(zt::ErrorCode code);
// `what` when present, else the code's display text.
std::string cf_error_text(const zt::Error& error);

// An empty pointer (success) for code 0 or no code, else a cf_proto_exception_t.
std::exception_ptr cf_error_to_exception_ptr(const zt::Error& error);
// An empty pointer when `ec` is no failure, else a boost::system::system_error.
std::exception_ptr cf_to_exception_ptr(const boost::system::error_code& ec);
