/*
 * Turns the host's interface list into the three things discovery needs: IPv4 broadcast addresses,
 * IPv6 interface indexes and the host's own addresses. The get_ functions take a fresh list from
 * getifaddrs and pass it to the matching _of function, which walks the linked entries and copies
 * out plain values. An interface has one entry per address, so its name can come up several times
 * in one list.
 */
#include "vx/discovery/interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <boost/system/system_error.hpp>

#include "cf/log_sink.hpp"
#include "vx/discovery/text.hpp"

namespace vx::discovery {
namespace {

struct free_ifaddrs_t {
  void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};
using ifaddrs_ptr_t = std::unique_ptr<ifaddrs, free_ifaddrs_t>;

// The returned pointer owns the whole list; every entry, name and address in it is gone once the
// pointer is.
ifaddrs_ptr_t take_list() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    throw boost::system::system_error(errno, boost::system::system_category(), "getifaddrs");
  return ifaddrs_ptr_t(list);
}

bool up(const ifaddrs& entry) { return entry.ifa_flags & IFF_UP; }
bool loopback(const ifaddrs& entry) { return entry.ifa_flags & IFF_LOOPBACK; }

boost::asio::ip::address_v4 v4_of(const sockaddr* address) {
  // The socket address is in network byte order, while address_v4 takes a number in host order.
  return boost::asio::ip::address_v4(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
}

boost::asio::ip::address_v6 v6_of(const sockaddr* address) {
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
  boost::asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
  // The scope is part of address_v6 comparison: the same link-local address on two interfaces
  // counts as two different addresses.
  return boost::asio::ip::address_v6(bytes, in6->sin6_scope_id);
}

unsigned system_index_of(const std::string& name) { return ::if_nametoindex(name.c_str()); }

}  // namespace

std::vector<boost::asio::ip::address_v4> broadcast_addresses_of(const ifaddrs* list) {
  std::vector<boost::asio::ip::address_v4> result;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // An entry may have no address at all, and the family has to be checked before v4_of casts the
    // address.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_netmask) continue;
    if (!up(*entry) || loopback(*entry)) continue;
    const auto address = v4_of(entry->ifa_addr).to_uint();
    const auto mask = v4_of(entry->ifa_netmask).to_uint();
    result.emplace_back(address | ~mask);
  }
  return result;
}

std::vector<unsigned> ipv6_interfaces_of(const ifaddrs* list, const index_lookup_t& index_of) {
  std::vector<unsigned> result;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET6) continue;
    if (!up(*entry) || loopback(*entry)) continue;
    const std::string name = entry->ifa_name ? entry->ifa_name : "";
    const unsigned index = index_of(name);
    if (index == 0) {
      // The interface went away since the list was taken.
      const int error = errno;
      // errno was saved before this call, since logging may itself change it.
      util::log_parts(util::log_error, "Discovery: if_nametoindex: ", std::strerror(error), ": ", name);
      continue;
    }
    // An interface with both a link-local and a global IPv6 address has two entries but must get
    // only one request per pass.
    bool known = false;
    for (unsigned i : result) known = known || i == index;
    if (!known) result.push_back(index);
  }
  return result;
}

std::vector<boost::asio::ip::address> own_addresses_of(const ifaddrs* list) {
  std::vector<boost::asio::ip::address> result;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || !up(*entry)) continue;
    if (entry->ifa_addr->sa_family == AF_INET)
      result.emplace_back(v4_of(entry->ifa_addr));
    else if (entry->ifa_addr->sa_family == AF_INET6)
      result.emplace_back(v6_of(entry->ifa_addr));
  }
  return result;
}

// The temporary list lives until the end of the full expression, so it is freed only after the
// result has been built from it.
std::vector<boost::asio::ip::address_v4> get_broadcast_addresses() { return broadcast_addresses_of(take_list().get()); }

std::vector<unsigned> get_ipv6_interfaces() { return ipv6_interfaces_of(take_list().get(), system_index_of); }

std::vector<boost::asio::ip::address> get_own_addresses() { return own_addresses_of(take_list().get()); }

}  // namespace vx::discovery
