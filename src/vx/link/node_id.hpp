#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/types.h>

namespace vx::link {

// A node's 32-bit identity; 0 means "no identity". Written as 8 upper-case
// hexadecimal digits in logs and link names.
class node_id_t {
public:
  class bad_node_id_t : public std::exception {
  public:
    // The text is "Cannot decode node id: " + reason.
    explicit bad_node_id_t(std::string_view reason);
    const char* what() const noexcept override { return text_.c_str(); }

  private:
    std::string text_;
  };

  constexpr node_id_t() noexcept = default;
  constexpr explicit node_id_t(std::uint32_t value) noexcept : value_(value) {}
  // Derived from e and n alone, so the same key gives the same id on every node.
  explicit node_id_t(const RSA* key);
  // Derived from the whole DER certificate; an encoding failure throws
  // boost::system::system_error in Boost.Asio's SSL category ("i2d_X509").
  explicit node_id_t(const X509* certificate);

  constexpr std::uint32_t value() const noexcept { return value_; }
  constexpr explicit operator bool() const noexcept { return value_ != 0; }

  std::string to_string() const;
  // Most significant byte first.
  std::string to_bytes() const;

  static node_id_t from_bytes(std::string_view bytes);
  static std::optional<node_id_t> try_from_bytes(std::string_view bytes);
  // Hexadecimal text of either case.
  static node_id_t parse(std::string_view text);
  static std::optional<node_id_t> try_parse(std::string_view text);

  friend constexpr bool operator==(node_id_t, node_id_t) noexcept = default;
  friend constexpr std::strong_ordering operator<=>(node_id_t, node_id_t) noexcept = default;

private:
  std::uint32_t value_ = 0;
};

// libstdc++'s 64-bit std::_Hash_bytes, written out so that ids derived on
// different builds and machines agree bit for bit.
std::uint64_t hash_bytes(const void* data, std::size_t size, std::uint64_t seed = 0xc70f6907u) noexcept;

}  // namespace vx::link
