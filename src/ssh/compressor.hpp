#pragma once

#include <string>

namespace zt::ssh::transport {

class algo_factory_impl_t;

class in_compressor_t {
public:
  virtual ~in_compressor_t() = default;
  virtual std::string decompress(const std::string& payload) = 0;
};

class out_compressor_t {
public:
  virtual ~out_compressor_t() = default;
  virtual std::string compress(const std::string& payload) = 0;
};

namespace compressor {

namespace in {

class none_t final : public in_compressor_t {
public:
  std::string decompress(const std::string& payload) override { return payload; }
};

}  // namespace in

namespace out {

class none_t final : public out_compressor_t {
public:
  std::string compress(const std::string& payload) override { return payload; }
};

}  // namespace out

// Registers "none", the only compression method of the library.
void add_none(algo_factory_impl_t& factory);

}  // namespace compressor

}  // namespace zt::ssh::transport
