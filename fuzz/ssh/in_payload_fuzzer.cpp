// Reads a payload with a sequence of field reads chosen by the input itself.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "ssh/exception.hpp"
#include "ssh/in_payload.hpp"
#include "ssh/out_payload.hpp"

using zt::ssh::util::in_payload_t;
using zt::ssh::util::out_payload_t;

// Splits the input into operation codes and a payload, runs one read per code, and aborts when a
// result disagrees with the bytes. A successful read puts what it consumed into echo, so echo plus
// the unread rest must equal the original payload at the end.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses how many bytes of operation codes follow.
  const std::size_t op_count = std::min<std::size_t>(data[0] % 32, size - 1);
  // With size 10 and a first byte of 40, 40 % 32 gives 8 codes in data[1] to data[8], which leaves
  // one payload byte.
  const std::uint8_t* ops = data + 1;
  const char* bytes = reinterpret_cast<const char*>(data + 1 + op_count);
  const std::size_t length = size - 1 - op_count;

  in_payload_t payload(bytes, length);
  out_payload_t echo;  // what was consumed, re-encoded
  for (std::size_t i = 0; i < op_count; ++i) {
    const std::string before = payload.to_string();
    try {
      switch (ops[i] % 9) {
        case 0: echo.put_byte(payload.read_byte()); break;
        case 1: {
          const unsigned char byte = payload.peek_byte();
          if (payload.read_byte() != byte) std::abort();
          echo.put_byte(byte);
          break;
        }
        // The raw byte is echoed because a bool would not keep its exact value. On an empty
        // payload read_bool throws before before[0] is evaluated.
        case 2: payload.read_bool(); echo.put_byte(static_cast<unsigned char>(before[0])); break;
        case 3: echo.put_uint32(payload.read_uint32()); break;
        case 4: echo.put_string(payload.read_string()); break;
        case 5: {
          const std::string_view view = payload.read_string_view();
          if (view.data() < bytes || view.data() + view.size() > bytes + length) std::abort();
          echo.put_string(view);
          break;
        }
        case 6: payload.read_mpint(); echo.put_raw(before.substr(0, before.size() - payload.remaining().size())); break;
        case 7: {
          // The quotient reuses the operation code: 250 is 27 * 9 + 7, so it skips 27 bytes, the
          // largest count possible here.
          const std::size_t n = ops[i] / 9;
          payload.skip(n);
          echo.put_raw(before.substr(0, n));
          break;
        }
        case 8:
          if (payload.empty() != before.empty()) std::abort();
          break;
      }
    } catch (const zt::ssh::exception_t& e) {
      // A failed read consumes nothing.
      if (payload.to_string() != before) std::abort();
      if (e.description() != "Unexpected end of packet") std::abort();
    }
  }
  // Everything consumed re-encodes to the same bytes.
  if (echo.bytes() + payload.to_string() != std::string(bytes, length)) std::abort();
  return 0;
}
