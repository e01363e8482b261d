/*
 * Finds a channel in two phases that share one call_t per request. First each domain gets its own
 * lookup, and every result, good or bad, lowers the call's countdown. The result that brings it to
 * zero starts the second phase, in which the gathered endpoints are tried one at a time. From then
 * on the state of the request travels in the handler of the running attempt. The caller's callback
 * gets either a stream or an error.
 */
#include "vx/channel/dns_channel_provider.hpp"

#include <utility>

#include <boost/asio/post.hpp>

#include "cf/exception.hpp"
#include "cf/log_sink.hpp"
#include "io/endpoint_text.hpp"
#include "vx/discovery/text.hpp"

namespace vx::channel {
namespace {

template <class... Parts>
void dns_log_debug(const Parts&... parts) {
  util::log_parts(util::log_debug, "DNS channel provider: ", parts...);
}

}  // namespace

dns_channel_provider_t::dns_channel_provider_t(boost::asio::io_context& io, vx::dns::service_resolver_t& resolver,
                                               link::node_connector_t& connector, link::link_store_t& store,
                                               const channel_type_t& type, std::string service,
                                               std::vector<std::string> domains, filter_t filter)
    : io_(io),
      resolver_(resolver),
      opener_(io, connector, store, type),
      service_(std::move(service)),
      domains_(std::move(domains)),
      filter_(std::move(filter)) {}

dns_channel_provider_t::~dns_channel_provider_t() = default;

void dns_channel_provider_t::get_channel(callback_t callback) {
  auto call = std::make_shared<call_t>();
  // The set drops repeated domains, and the countdown is taken from it and not from domains_: for
  // a, b, a two lookups start and the count is 2. A count of 3 would never reach zero and the
  // caller would never hear.
  call->domains.insert(domains_.begin(), domains_.end());
  call->countdown = static_cast<std::uint32_t>(call->domains.size());
  call->callback = std::move(callback);
  if (call->domains.empty()) {
    // With no domains no result would ever arrive to end the call, so the failure is posted here,
    // which keeps the callback from running inside get_channel.
    boost::asio::post(io_, wrap([this, call] {
                        call->callback(std::make_exception_ptr(not_found(call->domains)), nullptr);
                      }));
    return;
  }
  // The resolver may fail a resolution inside resolve, or throw while
  // starting it; the caller still hears of it later, from the event loop.
  auto starting = std::make_shared<bool>(true);
  // All handlers share the starting flag. While this loop runs they post their result, so the
  // countdown and the callback are touched only after get_channel has started every lookup; later
  // results go straight to on_resolved.
  for (const std::string& domain : call->domains) {
    auto handler = wrap([this, call, domain, starting](std::exception_ptr error,
                                                        const vx::dns::service_resolver_t::results_t& results) {
      if (*starting) return post_resolved(call, domain, std::move(error), results);
      on_resolved(call, domain, std::move(error), results);
    });
    try {
      resolver_.resolve({service_, "tcp", domain}, std::move(handler));
    } catch (...) {
      // A lookup that could not start still has to be counted, or the call would wait for it for
      // ever. It counts as a failed lookup of this domain alone, and the loop goes on with the
      // others.
      post_resolved(call, domain, std::current_exception(), {});
    }
  }
  *starting = false;
}

// The results come by value because the posted handler runs after the resolver's reference may
// have ended.
void dns_channel_provider_t::post_resolved(const std::shared_ptr<call_t>& call, const std::string& domain,
                                           std::exception_ptr error,
                                           vx::dns::service_resolver_t::results_t results) {
  boost::asio::post(io_, wrap([this, call, domain, error = std::move(error), results = std::move(results)] {
                      on_resolved(call, domain, error, results);
                    }));
}

void dns_channel_provider_t::on_resolved(const std::shared_ptr<call_t>& call, const std::string& domain,
                                         std::exception_ptr error,
                                         const vx::dns::service_resolver_t::results_t& results) {
  // Failures count as well, so one domain that cannot be resolved does not hold up the endpoints
  // of the others.
  --call->countdown;
  if (!error) {
    // The list is put together only when Debug lines are wanted.
    if (util::log_enabled(util::log_debug)) {
      std::string found;
      for (const auto& result : results) {
        if (!found.empty()) found += ", ";
        found += util::printable(result.host) + " (" + io::endpoint_text(result.endpoint) + ")";
      }
      dns_log_debug("resolved service ", service_, " in domain ", domain, ": ", found);
    }
    // An error from the filter takes the place of the lookup's success and is logged below like
    // any failed lookup.
    error = keep_endpoints(results, call->endpoints);
  }
  if (error)
    dns_log_debug("cannot resolve service ", service_, " in domain ", domain, ": ", util::exception_text(error));
  // Endpoints are appended as the domains answer: if b answers before a, those of b are tried
  // first.
  if (call->countdown != 0) return;
  // This covers failed lookups, empty answers and endpoints that were all filtered out. The caller
  // gets the same error for each; the separate reasons are only in the log.
  if (call->endpoints.empty()) return call->callback(std::make_exception_ptr(not_found(call->domains)), nullptr);
  process_endpoints(std::move(call->endpoints), std::move(call->callback));
}

std::exception_ptr dns_channel_provider_t::keep_endpoints(const vx::dns::service_resolver_t::results_t& results,
                                                          endpoints_t& endpoints) const {
  // Endpoints collect in a list of their own, so a filter that throws at the third one leaves the
  // call's list without the first two.
  endpoints_t kept;
  try {
    for (const auto& result : results) {
      if (!filter_ || filter_(result.endpoint)) {
        kept.push_back(result.endpoint);
      } else {
        dns_log_debug("ignoring excluded endpoint ", io::endpoint_text(result.endpoint));
      }
    }
  } catch (...) {
    // The filter may fail to learn the node's own addresses (getifaddrs
    // runs out of descriptors): then none of the domain's endpoints can be
    // told apart from the node itself, and the domain's lookup fails.
    return std::current_exception();
  }
  // Splicing moves the list nodes over without copying and cannot fail half way.
  endpoints.splice(endpoints.end(), kept);
  return nullptr;
}

// The list must not be empty, since front is taken unchecked; both callers test that first.
void dns_channel_provider_t::process_endpoints(endpoints_t endpoints, callback_t callback) {
  const boost::asio::ip::tcp::endpoint endpoint = endpoints.front();
  endpoints.pop_front();
  opener_.open(endpoint, *this, [](const link::link_t& link) { dns_log_debug("connected to ", link.name); },
               [this, endpoint, rest = std::move(endpoints), callback = std::move(callback)](
                   std::optional<channel_opener_t::failure_t> failure,
                   std::unique_ptr<io::message_stream_t> stream) {
                 // The lambda is not mutable, so rest is passed on as a copy.
                 on_attempt_done(endpoint, rest, callback, std::move(failure), std::move(stream));
               });
}

void dns_channel_provider_t::on_attempt_done(const boost::asio::ip::tcp::endpoint& endpoint, endpoints_t rest,
                                             const callback_t& callback,
                                             std::optional<channel_opener_t::failure_t> failure,
                                             std::unique_ptr<io::message_stream_t> stream) {
  // The first channel that opens ends the request, and the endpoints left in rest are dropped.
  if (!failure) return callback(nullptr, std::move(stream));
  dns_log_debug(opener_.describe(endpoint, *failure));
  // With endpoints A and B, a failure of A is only logged and B is tried; if B fails too, rest is
  // empty and the caller gets B's error.
  if (rest.empty()) return callback(std::make_exception_ptr(opener_.error(endpoint, *failure)), nullptr);
  process_endpoints(std::move(rest), callback);
}

// The names come from a set, so they appear sorted and once each, whatever the order of the
// configured list.
channel_provider_t::error_t dns_channel_provider_t::not_found(const std::set<std::string>& domains) const {
  std::string text = "Cannot find service " + service_ + " in domains { ";
  bool first = true;
  for (const std::string& domain : domains) {
    if (!first) text += ", ";
    text += domain;
    first = false;
  }
  return error_t(text + " }");
}

}  // namespace vx::channel
