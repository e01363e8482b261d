#pragma once

#include <cstdint>

#include <google/protobuf/repeated_field.h>

namespace vx::channel::url {

// The suite names URL categories by number (zt::UrlCategory: 1 to 17, and 20
// for the black list); the URL channel carries a set of them as one bit mask
// in which number n is 1 << (n - 1). The black list has no bit.

// The bit of a category number; 0 for a number outside 1 to 17.
std::uint32_t category_bit(int number);

// The number of one of the 17 bits; 0 for any other value.
int category_number(std::uint32_t bit);

// The OR of the numbers' bits; numbers without a bit add nothing.
std::uint32_t categories_to_mask(const google::protobuf::RepeatedField<int>& numbers);

// The numbers of the 17 bits set in the mask, ascending; higher bits are ignored.
google::protobuf::RepeatedField<int> mask_to_categories(std::uint32_t mask);

}  // namespace vx::channel::url
