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
  // The scope stays: the kernel names the interface a link-local peer came
  // in on, so peers on one link never take what peers on another one share.
  const boost::asio::ip::address_v6 v6 = address.to_v6();
  auto bytes = v6.to_bytes();
  for (std::size_t i = bytes.size() - interface_id_bytes; i < bytes.size(); ++i) bytes[i] = 0;
  return boost::asio::ip::address_v6(bytes, v6.scope_id());
}

std::string source_text(const boost::asio::ip::address& from) {
  const boost::asio::ip::address source = link_source(from);
  if (source.is_v4()) return source.to_string();
  const boost::asio::ip::address_v6 v6 = source.to_v6();
  // The scope by number, behind the prefix length.
  const std::string network = boost::asio::ip::address_v6(v6.to_bytes()).to_string() + "/64";
  return v6.scope_id() == 0 ? network : network + "%" + std::to_string(v6.scope_id());
}

}  // namespace vx::link
