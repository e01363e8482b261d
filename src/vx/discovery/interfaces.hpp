#pragma once

// What discovery needs of the host's interfaces. Each get_ function takes one
// getifaddrs list; the _of functions read a given list, so that tests can
// build their own.

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

struct ifaddrs;

namespace vx::discovery {

// Throw a system error "getifaddrs" when the list cannot be taken.
std::vector<boost::asio::ip::address_v4> get_broadcast_addresses();
std::vector<unsigned> get_ipv6_interfaces();
std::vector<boost::asio::ip::address> get_own_addresses();

// The directed broadcast address of every IPv4 network of an up, non-loopback
// interface, in list order, duplicates kept.
std::vector<boost::asio::ip::address_v4> broadcast_addresses_of(const ifaddrs* list);

// The index of every up, non-loopback interface with an IPv6 address, each
// once, in order of first appearance. A name without an index is logged and
// passed over.
using index_lookup_t = std::function<unsigned(const std::string& name)>;
std::vector<unsigned> ipv6_interfaces_of(const ifaddrs* list, const index_lookup_t& index_of);

// Every IPv4 and IPv6 address (with its scope) of an up interface, loopback
// included, in list order, duplicates kept.
std::vector<boost::asio::ip::address> own_addresses_of(const ifaddrs* list);

}  // namespace vx::discovery
