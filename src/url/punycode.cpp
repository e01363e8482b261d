/*
 * Converts code points to Punycode text and back, keeping no state between calls. The encoder
 * copies the basic code points first, then writes one variable-length number per remaining code
 * point, in ascending order of value; the decoder reads those numbers and inserts the code points
 * at their places. Both start from the same n and bias and adapt the bias after each number, so
 * threshold and punycode_adapt must give both sides the same results.
 */
#include "url/punycode.hpp"

#include <cstring>
#include <limits>

namespace vx::url {

namespace {

constexpr std::uint32_t base = 36;
constexpr std::uint32_t tmin = 1;
constexpr std::uint32_t tmax = 26;
constexpr std::uint32_t skew = 38;
constexpr std::uint32_t damp = 700;
constexpr std::uint32_t initial_bias = 72;
constexpr std::uint32_t initial_n = 0x80;
constexpr char delimiter = '-';
constexpr std::uint32_t maxint = std::numeric_limits<std::uint32_t>::max();

bool basic(std::uint32_t cp) { return cp < 0x80; }

// A digit's value, or base for a byte that is no digit. The unsigned
// subtractions wrap, so one comparison tests each range.
std::uint32_t decode_digit(std::uint32_t cp)
{
  // The digits 0 to 9 stand for 26 to 35: "0" is byte 48, and 48 - 22 = 26.
  if (cp - 48 < 10) return cp - 22;
  if (cp - 65 < 26) return cp - 65;
  if (cp - 97 < 26) return cp - 97;
  return base;
}

// Lower case unless the flag asks for upper case, which only letters have.
char encode_digit(std::uint32_t d, bool upper)
{
  if (d < 26) return static_cast<char>((upper ? 'A' : 'a') + d);
  return static_cast<char>('0' + (d - 26));
}

bool flagged(std::uint32_t bcp) { return bcp - 65 < 26; }

char encode_basic(std::uint32_t bcp, bool upper)
{
  // Both steps leave anything but letters alone; a lower-case letter is raised first and lowered
  // again unless upper is set.
  if (bcp - 97 < 26) bcp -= 32;
  if (!upper && bcp - 65 < 26) bcp += 32;
  return static_cast<char>(bcp);
}

std::uint32_t threshold(std::uint32_t k, std::uint32_t bias)
{
  // Testing k against bias first keeps k - bias from wrapping. With bias 72, k = 36 and k = 72
  // give 1, and k = 108 gives 26.
  if (k <= bias) return tmin;
  if (k >= bias + tmax) return tmax;
  return k - bias;
}

std::uint32_t byte_of(char c) { return static_cast<unsigned char>(c); }

}  // namespace

std::uint32_t punycode_adapt(std::uint32_t delta, std::uint32_t numpoints, bool first_time)
{
  delta = first_time ? delta / damp : delta >> 1;
  delta += delta / numpoints;
  std::uint32_t k = 0;
  for (; delta > ((base - tmin) * tmax) / 2; k += base) delta /= base - tmin;
  return k + (base - tmin + 1) * delta / (delta + skew);
}

punycode_status_t punycode_encode(std::uint32_t input_length, const std::uint32_t input[],
                                  const unsigned char case_flags[], std::uint32_t* output_length, char output[])
{
  std::uint32_t n = initial_n;
  std::uint32_t delta = 0;
  std::uint32_t out = 0;
  const std::uint32_t max_out = *output_length;
  std::uint32_t bias = initial_bias;

  for (std::uint32_t j = 0; j < input_length; ++j) {
    if (!basic(input[j])) continue;
    // Room for this one and for the delimiter after the basic code points.
    if (max_out - out < 2) return punycode_big_output;
    output[out++] = case_flags ? encode_basic(input[j], case_flags[j] != 0) : static_cast<char>(input[j]);
  }

  // h counts the code points handled, b the basic ones; h == b below marks the first number.
  std::uint32_t h = out;
  const std::uint32_t b = out;
  if (b > 0) output[out++] = delimiter;

  while (h < input_length) {
    std::uint32_t m = maxint;
    for (std::uint32_t j = 0; j < input_length; ++j)
      if (input[j] >= n && input[j] < m) m = input[j];
    // Dividing instead of multiplying keeps the test itself from overflowing.
    if (m - n > (maxint - delta) / (h + 1)) return punycode_overflow;
    delta += (m - n) * (h + 1);
    n = m;

    for (std::uint32_t j = 0; j < input_length; ++j) {
      if (input[j] < n) {
        if (++delta == 0) return punycode_overflow;
      }
      if (input[j] != n) continue;
      // For b, U+00FC, c, h, e, r, delta is (252 - 128) * 6 + 1 = 745 here, which comes out as the
      // digits 10, 21 and 0: "kva", after "bcher-".
      std::uint32_t q = delta;
      for (std::uint32_t k = base;; k += base) {
        if (out >= max_out) return punycode_big_output;
        const std::uint32_t t = threshold(k, bias);
        if (q < t) break;
        output[out++] = encode_digit(t + (q - t) % (base - t), false);
        q = (q - t) / (base - t);
      }
      output[out++] = encode_digit(q, case_flags && case_flags[j]);
      bias = punycode_adapt(delta, h + 1, h == b);
      delta = 0;
      ++h;
    }
    ++delta;
    ++n;
  }

  *output_length = out;
  return punycode_success;
}

punycode_status_t punycode_decode(std::uint32_t input_length, const char input[], std::uint32_t* output_length,
                                  std::uint32_t output[], unsigned char case_flags[])
{
  std::uint32_t n = initial_n;
  std::uint32_t out = 0;
  std::uint32_t i = 0;
  const std::uint32_t max_out = *output_length;
  std::uint32_t bias = initial_bias;

  // The basic code points are those before the last delimiter, if any.
  std::uint32_t b = 0;
  // When the last delimiter is at index 0, b stays 0 and the delimiter is then read as a digit,
  // which fails as bad input.
  for (std::uint32_t j = 0; j < input_length; ++j)
    if (input[j] == delimiter) b = j;
  if (b > max_out) return punycode_big_output;

  for (std::uint32_t j = 0; j < b; ++j) {
    if (case_flags) case_flags[out] = flagged(byte_of(input[j]));
    if (!basic(byte_of(input[j]))) return punycode_bad_input;
    output[out++] = byte_of(input[j]);
  }

  for (std::uint32_t in = b > 0 ? b + 1 : 0; in < input_length; ++out) {
    // One generalized variable-length integer into i.
    const std::uint32_t oldi = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = base;; k += base) {
      if (in >= input_length) return punycode_bad_input;
      const std::uint32_t digit = decode_digit(byte_of(input[in++]));
      if (digit >= base) return punycode_bad_input;
      // Tested before the arithmetic, because a wrapped i would pass for a valid position.
      if (digit > (maxint - i) / w) return punycode_overflow;
      i += digit * w;
      const std::uint32_t t = threshold(k, bias);
      if (digit < t) break;
      if (w > maxint / (base - t)) return punycode_overflow;
      w *= base - t;
    }

    bias = punycode_adapt(i - oldi, out + 1, oldi == 0);
    if (i / (out + 1) > maxint - n) return punycode_overflow;
    // i holds both the rise in n and the position: 745 with five code points out gives 745 / 6 =
    // 124, so n = 252, and 745 % 6 = 1.
    n += i / (out + 1);
    i %= out + 1;

    if (out >= max_out) return punycode_big_output;
    if (case_flags) {
      std::memmove(case_flags + i + 1, case_flags + i, out - i);
      // The case of a number's last digit carries the flag, as the encoder writes it.
      case_flags[i] = flagged(byte_of(input[in - 1]));
    }
    std::memmove(output + i + 1, output + i, (out - i) * sizeof *output);
    // The next number counts on from the place after this one; i is then at least 1, so oldi == 0
    // holds for the first number alone.
    output[i++] = n;
  }

  *output_length = out;
  return punycode_success;
}

}  // namespace vx::url
