#pragma once

#include <optional>
#include <string>
#include <type_traits>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

namespace zt {

// The text a person sees for value `number` of enumeration `type`: the
// value's `lex` option when it carries one, else the value's name. A number
// that is not a value of the enumeration (or a null `type`) has no text.
std::optional<std::string> enum_display_text(const google::protobuf::EnumDescriptor* type, int number);

// Typed form for generated enumerations: enum_display_text(zt::APP_VEXAD).
template <typename Enum>
  requires google::protobuf::is_proto_enum<Enum>::value
std::optional<std::string> enum_display_text(Enum value)
{
  return enum_display_text(google::protobuf::GetEnumDescriptor<Enum>(), static_cast<int>(value));
}

// Typed form for a raw number, e.g. an exit status read as an ErrorCode:
// enum_display_text<zt::ErrorCode>(102).
template <typename Enum>
  requires google::protobuf::is_proto_enum<Enum>::value
std::optional<std::string> enum_display_text(int number)
{
  return enum_display_text(google::protobuf::GetEnumDescriptor<Enum>(), number);
}

}  // namespace zt
