#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "dns/rrdata.hpp"
#include "dns/rrecord.hpp"

namespace zt::dns {

// The record data of the class IN types the library knows. Fields are public
// and in wire order.

class a_rrdata_t final : public rrdata_t {
public:
  boost::asio::ip::address_v4 address;

  void decode(decoder_t& d) override;
  void encode(encoder_t& e, dname_cache_t* cache) const override;
};

class aaaa_rrdata_t final : public rrdata_t {
public:
  boost::asio::ip::address_v6 address;

  void decode(decoder_t& d) override;
  void encode(encoder_t& e, dname_cache_t* cache) const override;
};

// NS, CNAME and PTR: one name, compressed when a table is given.
class target_rrdata_t : public rrdata_t {
public:
  std::string target;

  void decode(decoder_t& d) override;
  void encode(encoder_t& e, dname_cache_t* cache) const override;
};

class ns_rrdata_t final : public target_rrdata_t {};
class cname_rrdata_t final : public target_rrdata_t {};
class ptr_rrdata_t final : public target_rrdata_t {};

// Its target is never compressed.
class dname_rrdata_t final : public rrdata_t {
public:
  std::string target;

  void decode(decoder_t& d) override;
  void encode(encoder_t& e, dname_cache_t* cache) const override;
};

class soa_rrdata_t final : public rrdata_t {
public:
  std::string mname;
  std::string rname;
  std::uint32_t serial = 0;
  std::uint32_t refresh = 0;
  std::uint32_t retry = 0;
  std::uint32_t expire = 0;
  std::uint32_t minimum = 0;

  void decode(decoder_t& d) override;
  void encode(encoder_t& e, dname_cache_t* cache) const override;
};

class mx_rrdata_t final : public rrdata_t {
public:
  std::uint16_t preference = 0;
  std::string exchange;

  void decode(decoder_t& d) override;
  void encode(encoder_t& e, dname_cache_t* cache) const override;
};

// As many character-strings as the block holds.
class txt_rrdata_t final : public rrdata_t {
public:
  std::vector<std::string> strings;

  void decode(decoder_t& d) override;
  void encode(encoder_t& e, dname_cache_t* cache) const override;
};

class srv_rrdata_t final : public rrdata_t {
public:
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::string target;

  void decode(decoder_t& d) override;
  void encode(encoder_t& e, dname_cache_t* cache) const override;
};

// The address an A or AAAA record holds; none for any other record.
std::optional<boost::asio::ip::address> rrecord_address(const rrecord_t& record);

}  // namespace zt::dns
