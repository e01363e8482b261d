#pragma once

// Byte-level helpers shared by the schema tests.

#include <cctype>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

namespace vx::test {

// A record as the code builds it and the bytes it must be on the wire.
struct golden_case_t
{
  std::string name;
  std::function<std::unique_ptr<google::protobuf::Message>()> build;
  std::string hex;
};

// Parameterised tests show a case by its name.
inline void PrintTo(const golden_case_t& c, std::ostream* os)
{
  *os << c.name;
}

// A builder of a T filled by `fill`.
template <typename T>
std::function<std::unique_ptr<google::protobuf::Message>()> make(std::function<void(T&)> fill)
{
  return [fill] {
    auto m = std::make_unique<T>();
    fill(*m);
    return std::unique_ptr<google::protobuf::Message>(std::move(m));
  };
}

// "08 66 12" -> bytes; blanks are ignored.
inline std::string from_hex(std::string_view hex)
{
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9')
      return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  std::string out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ')
      continue;
    if (high < 0) {
      high = nibble(c);
    } else {
      out += static_cast<char>(high << 4 | nibble(c));
      high = -1;
    }
  }
  if (high >= 0)
    throw std::invalid_argument("odd hex length");
  return out;
}

// bytes -> "08 66 12", so a failed comparison shows readable bytes.
inline std::string to_hex(std::string_view bytes)
{
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty())
      out += ' ';
    out += digits[c >> 4];
    out += digits[c & 0x0f];
  }
  return out;
}

// How every codec of the daemon takes a frame: the whole buffer, and the
// record must be initialized afterwards.
inline bool parse_whole(google::protobuf::Message& message, const std::string& bytes)
{
  return message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())) && message.IsInitialized();
}

}  // namespace vx::test
