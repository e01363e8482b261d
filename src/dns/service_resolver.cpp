/*
 * Finds the endpoints of a service: an SRV query gives targets and ports, then an AAAA and an A
 * query for each distinct target give the addresses. resolve() files the callback in pending_ and
 * starts the SRV query, on_srv() orders the targets and sends the address queries, on_address()
 * counts replies, and complete() calls the waiting callbacks. Callers asking for the same query
 * meanwhile share one resolution. An SRV failure reaches the callbacks as an exception, while a
 * failed address lookup only leaves its addresses out. pending_ is used without a lock, so calls
 * and replies must not run concurrently.
 */
#include "dns/service_resolver.hpp"

#include <algorithm>
#include <chrono>
#include <tuple>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include "cf/log_sink.hpp"
#include "dns/dname.hpp"
#include "dns/rrdata_types.hpp"

namespace vx::dns {

namespace client = zt::dns::client;
using boost::system::error_code;

namespace {

constexpr unsigned recursion_desired = zt::dns::flag_rd;

}  // namespace

// Returns a function giving a number from 0 to n, both included. Its state stays between 1 and
// modulus - 1: from seed 1 the first step gives 16807, and n = 9 then returns 16807 % 10 = 7.
randomizer_t make_randomizer() {
  constexpr std::uint64_t modulus = 2147483647;
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  std::uint64_t seed = static_cast<std::uint64_t>(nanoseconds) % modulus;
  // Zero would stay zero under multiplication, and every draw would be 0.
  if (seed == 0) seed = 1;
  // Held by pointer, so copies of the returned function advance one common sequence.
  auto state = std::make_shared<std::uint64_t>(seed);
  return [state](std::uint16_t n) {
    *state = *state * 16807 % modulus;
    // The sum is taken in 32 bits, so n = 65535 divides by 65536.
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(*state) % (std::uint32_t{n} + 1));
  };
}

// Returns the indices of weights in the order to try them, drawn at random by weight without
// repeats. With weights 10 and 20 the sums are 10 and 30 and the draw is 1 to 30: up to 10 takes
// the first, anything above takes the second.
std::vector<std::size_t> order_by_weight(const std::vector<std::uint16_t>& weights, const randomizer_t& random) {
  // Weight-0 entries go to the front, each before the current first.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    if (weights[i] == 0)
      order.insert(order.begin(), i);
    else
      order.push_back(i);
  }
  std::vector<std::uint16_t> sums;
  std::uint16_t sum = 0;
  for (const auto i : order) {
    sum = static_cast<std::uint16_t>(sum + weights[i]);
    sums.push_back(sum);
  }

  std::vector<std::size_t> out;
  while (!order.empty()) {
    const std::uint16_t total = sums.back();
    // With a weight-0 entry in front the draw starts at 0, and only 0 selects that entry.
    // Otherwise it starts at 1, so that the first entry does not get one chance too many.
    const std::uint16_t r = sums.front() == 0 ? random(total)
                                              : static_cast<std::uint16_t>(random(static_cast<std::uint16_t>(total - 1)) + 1);
    // The sums ascend unless they wrapped; a draw past every sum then takes
    // the last entry.
    auto chosen = static_cast<std::size_t>(std::lower_bound(sums.begin(), sums.end(), r) - sums.begin());
    if (chosen == sums.size()) chosen = sums.size() - 1;
    const std::uint16_t weight =
        chosen == 0 ? sums[0] : static_cast<std::uint16_t>(sums[chosen] - sums[chosen - 1]);
    out.push_back(order[chosen]);
    order.erase(order.begin() + static_cast<long>(chosen));
    sums.erase(sums.begin() + static_cast<long>(chosen));
    // Leaves the sums as if the entry had never been there: 10, 30, 60 without the second becomes
    // 10, 40.
    for (std::size_t i = chosen; i < sums.size(); ++i) sums[i] = static_cast<std::uint16_t>(sums[i] - weight);
  }
  return out;
}

bool service_resolver_t::query_t::operator<(const query_t& other) const {
  return std::tie(service, protocol, domain) < std::tie(other.service, other.protocol, other.domain);
}

// What the reply handlers of one resolution share.
struct service_resolver_t::resolution_t {
  // A target's addresses of each type, in answer order.
  struct addresses_t {
    std::vector<boost::asio::ip::address> aaaa;
    std::vector<boost::asio::ip::address> a;
  };

  query_t key;
  // In the order to try them, with the port set and the address still unspecified.
  results_t results;
  // An entry for every target of `results`.
  std::map<std::string, addresses_t, zt::dns::dname_less_t> addresses;
  // Address replies still to come, failed ones included.
  std::size_t remaining = 0;
};

service_resolver_t::service_resolver_t(boost::asio::io_context& io, const std::optional<config_t>& config)
    : service_resolver_t(io, config, make_randomizer()) {}

service_resolver_t::service_resolver_t(boost::asio::io_context& io, const std::optional<config_t>& config,
                                       randomizer_t randomizer)
    : io_(io),
      query_manager_(client::query_manager_t::create(io, settings_for(nullptr))),
      randomizer_(std::move(randomizer)) {
  if (config) set_config(*config);
}

service_resolver_t::~service_resolver_t() {
  query_manager_->shutdown();
  // Callbacks still waiting here are destroyed without being called, and a later complete() finds
  // no entry.
  pending_.clear();
  drop_handlers();
}

// Starts from the client's defaults each time, so an option missing from a new config goes back to
// its default instead of keeping the earlier value.
client::settings_t service_resolver_t::settings_for(const config_t* config) {
  client::settings_t settings;
  if (config != nullptr) {
    if (config->attempts) settings.attempts = *config->attempts;
    if (config->timeout) {
      settings.udp_timeout = *config->timeout;
      settings.tcp_timeout = *config->timeout;
    }
  }
  return settings;
}

void service_resolver_t::set_config(const config_t& config) {
  query_manager_->set_settings(settings_for(&config));
  auto servers = client::ns_set_t::create();
  for (const auto& address : config.nameservers) servers->add(address, 53);
  // Replaces the set whole. A resolution whose SRV reply comes after this sends its address
  // queries to the new servers.
  nameserver_set_ = std::move(servers);
}

void service_resolver_t::resolve(const query_t& query, callback_t callback) {
  auto [entry, fresh] = pending_.try_emplace(query);
  entry->second.push_back(std::move(callback));
  if (!fresh) return;  // joins the resolution under way
  // Service "http", protocol "tcp" and domain "lan" give "_http._tcp.lan".
  const std::string srv_name = "_" + query.service + "._" + query.protocol + "." + query.domain;
  try {
    auto srv = client::query_t::make(srv_name, zt::dns::TYPE_SRV, zt::dns::CLASS_IN, recursion_desired);
    query_manager_->async_query(nameserver_set_, std::move(srv),
                                wrap([this, query](const std::shared_ptr<client::query_t>& q, const error_code& ec) {
                                  on_srv(query, q, ec);
                                }));
  } catch (...) {
    // Nothing is under way for it: a later resolve must not join it.
    pending_.erase(query);
    throw;
  }
}

void service_resolver_t::on_srv(const query_t& key, const std::shared_ptr<client::query_t>& q,
                                const error_code& ec) {
  if (ec) {
    complete(key, std::make_exception_ptr(boost::system::system_error(ec)), {});
    return;
  }
  struct taken_t {
    result_t result;
    std::uint16_t weight;
  };
  // The map keeps priorities ascending, and lower numbers are tried first.
  std::map<std::uint16_t, std::vector<taken_t>> groups;
  const auto take = [&groups](const zt::dns::rrecord_t& record, bool&) {
    const auto* srv = dynamic_cast<const zt::dns::srv_rrdata_t*>(record.data.get());
    if (srv == nullptr) return;
    groups[srv->priority].push_back(
        {{srv->target, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4(), srv->port)}, srv->weight});
  };
  // The SRV records owned by the name asked for.
  zt::dns::rrecord_enumerate(q->response.answers, q->request.questions.at(0).name, zt::dns::TYPE_SRV,
                             zt::dns::CLASS_IN, take);
  if (groups.empty()) {
    // Finding no SRV record is not an error: the callbacks get an empty list.
    complete(key, nullptr, {});
    return;
  }

  auto resolution = std::make_shared<resolution_t>();
  resolution->key = key;
  for (auto& [priority, group] : groups) {
    std::vector<std::uint16_t> weights;
    for (const auto& taken : group) weights.push_back(taken.weight);
    for (const auto i : order_by_weight(weights, randomizer_)) {
      // A target named by several records is entered once. Two records for one host with ports 80
      // and 443 give two results but a single pair of address queries.
      resolution->addresses.try_emplace(group[i].result.host);
      resolution->results.push_back(group[i].result);
    }
  }
  // Set in full before the first query goes out, so the count cannot reach zero while queries are
  // still to be sent.
  resolution->remaining = 2 * resolution->addresses.size();
  // Replies fill the entries in place; the map itself no longer changes.
  for (const auto& [target, found] : resolution->addresses) {
    send_address_query(resolution, target, zt::dns::TYPE_AAAA);
    send_address_query(resolution, target, zt::dns::TYPE_A);
  }
}

void service_resolver_t::send_address_query(const std::shared_ptr<resolution_t>& resolution,
                                            const std::string& target, int type) {
  auto q = client::query_t::make(target, static_cast<zt::dns::rtype_t>(type), zt::dns::CLASS_IN, recursion_desired);
  auto done = wrap([this, resolution, target, type](const std::shared_ptr<client::query_t>& answered,
                                                   const error_code& ec) {
    on_address(resolution, target, type, answered, ec);
  });
  try {
    // q and done are not moved from, because the handler below needs them again.
    query_manager_->async_query(nameserver_set_, q, done);
  } catch (const boost::system::system_error& e) {
    // Inside a reply handler: a socket that cannot be opened fails this
    // lookup only, as any other failure of it does.
    client::post_completion(io_, q, done, e.code());
  }
}

void service_resolver_t::on_address(const std::shared_ptr<resolution_t>& resolution, const std::string& target,
                                    int type, const std::shared_ptr<client::query_t>& q, const error_code& ec) {
  if (ec) {
    if (vx::util::log_enabled(vx::util::log_debug))
      vx::util::log_sink(vx::util::log_debug, "Cannot resolve " + vx::util::printable(target) + ": " + ec.message());
  } else {
    auto& by_target = resolution->addresses.at(target);
    auto& found = type == zt::dns::TYPE_A ? by_target.a : by_target.aaaa;
    zt::dns::rrecord_enumerate(q->response.answers, target, static_cast<zt::dns::rtype_t>(type), zt::dns::CLASS_IN,
                               [&found](const zt::dns::rrecord_t& record, bool&) {
                                 if (const auto address = zt::dns::rrecord_address(record)) found.push_back(*address);
                               });
  }
  // A failed lookup counts too; otherwise the callbacks would wait for ever.
  if (--resolution->remaining != 0) return;

  results_t expanded;
  for (const auto& result : resolution->results) {
    const auto& found = resolution->addresses.at(result.host);
    // AAAA comes before A whichever reply arrived first. A result on port 80 with one AAAA and two
    // A addresses becomes three endpoints; a target without addresses adds none.
    for (const auto* of_type : {&found.aaaa, &found.a})
      for (const auto& address : *of_type)
        expanded.push_back({result.host, boost::asio::ip::tcp::endpoint(address, result.endpoint.port())});
  }
  complete(resolution->key, nullptr, expanded);
}

void service_resolver_t::complete(const query_t& key, std::exception_ptr error, const results_t& results) {
  const auto it = pending_.find(key);
  if (it == pending_.end()) return;
  // Gone before the first call: a callback that resolves the same query
  // starts a new resolution.
  const std::vector<callback_t> callbacks = std::move(it->second);
  pending_.erase(it);
  // Runs in the order of the resolve() calls, each callback getting the same error and results.
  for (const auto& callback : callbacks) callback(error, results);
}

}  // namespace vx::dns
