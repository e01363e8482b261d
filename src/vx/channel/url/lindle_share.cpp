/*
 * Prices a URL check by its size in Lindle's wire form plus the cost of keeping it queued.
 */
#include "vx/channel/url/lindle_share.hpp"

#include "vx/channel/url/clients.hpp"

namespace vx::channel::url {

std::size_t lindle_check_cost(const std::string& url, const zt::IPAddressList& addresses)
{
  return lindle_check_cost_of(lindle::lindle_t::check_bytes(url, addresses));
}

std::size_t lindle_check_cost(const std::string& url,
                              const google::protobuf::RepeatedPtrField<std::string>& channel_addresses)
{
  // Converted first, so an address that is not passed on adds nothing.
  return lindle_check_cost(url, lindle_addresses(channel_addresses));
}

}  // namespace vx::channel::url
