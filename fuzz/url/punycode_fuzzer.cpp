// Punycode both ways. Any text that decodes must encode again, into exactly
// as many bytes, to a text that decodes to the same code points; any label of
// up to 63 Unicode code points that encodes must decode back unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "url/punycode.hpp"

namespace {

using namespace vx::url;

std::vector<std::uint32_t> decode(const char* data, std::uint32_t size, std::uint32_t room, bool& ok)
{
  std::vector<std::uint32_t> out(room);
  std::vector<unsigned char> flags(room);
  std::uint32_t length = room;
  ok = punycode_decode(size, data, &length, out.data(), flags.data()) == punycode_success;
  if (!ok) return {};
  if (length > room) std::abort();
  out.resize(length);
  return out;
}

void text_round_trip(const char* data, std::uint32_t size)
{
  bool ok = false;
  const auto code_points = decode(data, size, std::max<std::uint32_t>(63, size), ok);
  if (!ok) return;

  std::vector<char> text(size + 1);
  std::uint32_t length = size;
  if (punycode_encode(static_cast<std::uint32_t>(code_points.size()), code_points.data(), nullptr, &length,
                      text.data()) != punycode_success)
    std::abort();
  if (length != size) std::abort();

  const auto again = decode(text.data(), length, std::max<std::uint32_t>(63, size), ok);
  if (!ok || again != code_points) std::abort();
}

// Three bytes a code point, folded into the Unicode range.
void label_round_trip(const std::uint8_t* data, std::size_t size)
{
  std::vector<std::uint32_t> code_points;
  for (std::size_t i = 0; i + 3 <= size && code_points.size() < 63; i += 3)
    code_points.push_back((std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8 | data[i + 2]) % 0x110000);

  char text[256];
  std::uint32_t length = sizeof text;
  if (punycode_encode(static_cast<std::uint32_t>(code_points.size()), code_points.data(), nullptr, &length, text) !=
      punycode_success)
    return;
  bool ok = false;
  if (decode(text, length, 63, ok) != code_points || !ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size > 4096) return 0;
  text_round_trip(reinterpret_cast<const char*>(data), static_cast<std::uint32_t>(size));
  label_round_trip(data, size);
  return 0;
}
