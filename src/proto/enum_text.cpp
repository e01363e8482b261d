/*
 * Looks a number up in an enumeration's descriptor at run time and picks the text to show for it.
 */
#include "proto/enum_text.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "annotation.pb.h"

namespace zt {

std::optional<std::string> enum_display_text(const google::protobuf::EnumDescriptor* type, int number)
{
  if (type == nullptr)
    return std::nullopt;
  const google::protobuf::EnumValueDescriptor* value = type->FindValueByNumber(number);
  if (value == nullptr)
    return std::nullopt;
  const google::protobuf::EnumValueOptions& options = value->options();
  // Presence decides, not content: an option set to empty text still wins over the name.
  if (options.HasExtension(zt::lex))
    return options.GetExtension(zt::lex);
  return value->name();
}

}  // namespace zt
