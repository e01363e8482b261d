/*
 * Hands the factory one maker per direction for "none"; each call builds a new object whose output
 * equals its input.
 */
#include "ssh/compressor.hpp"

#include "ssh/algo_factory.hpp"

namespace zt::ssh::transport::compressor {

void add_none(algo_factory_impl_t& factory) {
  factory.add_compression_algo(
      "none", []() -> std::unique_ptr<in_compressor_t> { return std::make_unique<in::none_t>(); },
      []() -> std::unique_ptr<out_compressor_t> { return std::make_unique<out::none_t>(); });
}

}  // namespace zt::ssh::transport::compressor
