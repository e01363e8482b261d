/*
 * Converts URL category numbers to mask bits and back. Both mask functions go through
 * category_bit, so its range check decides which numbers count.
 */
#include "vx/channel/url/categories.hpp"

#include <bit>

namespace vx::channel::url {

namespace {

constexpr int category_count = 17;

}  // namespace

std::uint32_t category_bit(int number)
{
  if (number < 1 || number > category_count) return 0;
  return std::uint32_t{1} << (number - 1);
}

int category_number(std::uint32_t bit)
{
  // The single-bit test rejects 0 and combined bits, the comparison those above 0x10000. For 0x4,
  // two trailing zeros give number 3.
  if (!std::has_single_bit(bit) || bit > category_bit(category_count)) return 0;
  return std::countr_zero(bit) + 1;
}

std::uint32_t categories_to_mask(const google::protobuf::RepeatedField<int>& numbers)
{
  std::uint32_t mask = 0;
  for (const int number : numbers) mask |= category_bit(number);
  return mask;
}

google::protobuf::RepeatedField<int> mask_to_categories(std::uint32_t mask)
{
  google::protobuf::RepeatedField<int> numbers;
  for (int number = 1; number <= category_count; ++number)
    if (mask & category_bit(number)) numbers.Add(number);
  return numbers;
}

}  // namespace vx::channel::url
