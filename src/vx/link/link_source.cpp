#include "vx/link/link_source.hpp"

namespace vx::link {

namespace {
constexpr std::size_t interface_id_bytes = 8;
}

boost::asio::ip::address unmapped(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  return address;
}

boost::asio::ip::address link_source(const boost::asio::ip::address& from) {
  const boost::asio::ip::address address = unmapped(from);
  if (address.is_v4()) return address;
  // The scope goes too: a link-local /64 is one source on every interface.
  auto bytes = address.to_v6().to_bytes();
  for (std::size_t i = bytes.size() - interface_id_bytes; i < bytes.size(); ++i) bytes[i] = 0;
  return boost::asio::ip::address_v6(bytes);
}

std::string source_text(const boost::asio::ip::address& from) {
  const boost::asio::ip::address source = link_source(from);
  return source.is_v4() ? source.to_string() : source.to_string() + "/64";
}

}  // namespace vx::link
