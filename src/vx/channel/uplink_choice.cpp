/*
 * Decides whether an uplink choice calls for a new channel provider and hands one over if so.
 * apply compares the choice with the stored copy, and a changed choice or changed credentials lead
 * to set_provider.
 */
#include "vx/channel/uplink_choice.hpp"

#include <google/protobuf/util/message_differencer.h>

#include "vx/channel/make_channel_provider.hpp"
#include "vx/link/pki.hpp"

namespace vx::service {

uplink_choice_t::uplink_choice_t(boost::asio::io_context& io, const vx::channel::channel_type_t& type,
                                 const std::optional<vx::dns::config_t>& dns_config,
                                 vx::dns::service_resolver_t& resolver, discovery_t& discovery,
                                 link_store_t& link_store, node_connector_t& node_connector, pki_t& pki)
    : io_(io),
      type_(type),
      dns_config_(dns_config),
      resolver_(resolver),
      discovery_(discovery),
      link_store_(link_store),
      node_connector_(node_connector),
      pki_(pki)
{
}

bool uplink_choice_t::apply(const zt::Uplink& choice, const set_provider_t& set_provider)
{
  const bool changed = !google::protobuf::util::MessageDifferencer::Equals(choice, applied_);
  // Credentials are asked about only when the choice is equal; if they changed, a provider is
  // handed over but the result is false.
  if (!changed && !pki_.credentials_changed()) return false;
  set_provider(make_channel_provider(choice, io_, type_, dns_config_, resolver_, discovery_, link_store_,
                                     node_connector_));
  // Stored last: if making or setting the provider throws, the same choice still counts as changed
  // next time.
  if (changed) applied_.CopyFrom(choice);
  return changed;
}

}  // namespace vx::service
