#include "vx/channel/engine/serving/aux_sessions.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include "io/descriptor_limit.hpp"
#include "vx/channel/engine/link_bounds.hpp"
#include "vx/channel/engine/protocol.hpp"
#include "vx/channel/engine/serving/client.hpp"
#include "vx/channel/engine/serving/clients.hpp"

namespace vx::channel::engine {

void aux_sessions_t::start(std::string id, StartSession start) {
  // The id is kept for as long as the session is open; the frame's bound
  // alone would let the ids of all sessions hold gigabytes.
  if (id.size() > max_aux_id_size) {
    channel_.log_refusal(aux_id_bound, "refusing aux session " + aux_id_text(id) + ": its id of " +
                                           std::to_string(id.size()) + " bytes is longer than the " +
                                           std::to_string(max_aux_id_size) + " an aux id may have");
    return refuse(id);
  }
  if (files_.count(id) != 0) throw std::runtime_error("Session already exists");
  pools_t& pools = channel_.pools();
  const link_limits_t& limits = pools.limits();
  const std::size_t descriptor_limit = io::descriptor_limit();
  const auto refusal = [&id] { return "refusing aux session " + aux_id_text(id); };
  if (!channel_.link_admits(channel_.link().aux_sessions, limits.aux_sessions, "aux sessions", aux_session_bound,
                            refusal))
    return refuse(id);
  // A party below its share that finds them all held takes the place of one
  // of the party that holds most, once everything else admits the file.
  const share::rule_t rule = pools.aux_session_rule(descriptor_limit);
  const share::holdings_t held = pools.aux_sessions().holdings(channel_.party());
  std::optional<share::holders_t<client_t>::giver_t> giver;
  if (rule.check(held) == share::verdict_t::take_place)
    giver = pools.aux_sessions().newest_of_most_other_than(channel_.party(), rule.even_share(held.other_parties));
  if (!giver && !channel_.admitted(rule, aux_session_words, held, 1, refusal)) return refuse(id);
  clients_t& owner = channel_.owner();
  if (!owner.temp_dir_usable()) {
    channel_.log_refusal(temp_dir_bound,
                         "refusing aux session " + aux_id_text(id) + ": the temporary folder is not usable");
    return refuse(id);
  }
  entry_t entry;
  try {
    entry.file = std::make_unique<aux_file_t>(owner.temp_dir(), start.file_size());
  } catch (const std::exception& e) {
    channel_.log_line(aux_file_line, "Cannot create aux session: ", e.what());
    return refuse(id);
  }
  // Descriptors are handed out lowest first: one this high means that those
  // left are the reserve kept for OrsaD, the local services and the daemon.
  // Only the top counts: links of other sources hold the numbers below it.
  if (static_cast<std::size_t>(entry.file->descriptor()) >=
      io::descriptor_ceiling(descriptor_limit, limits.descriptor_reserve)) {
    channel_.log_refusal(descriptor_bound,
                         "refusing aux session " + aux_id_text(id) + ": the descriptors left are reserved");
    return refuse(id);
  }
  // Last, once every other bound admitted the file and it is open: a party
  // below its share that finds the peers' descriptors all held has a link of
  // the source that holds most closed for it, which a refused session must
  // never do. A link this node opened is a party of its own here: its files
  // take descriptors below the reserve as the peers' do.
  if (owner.descriptor_taker() && channel_.counts_descriptors()) {
    entry.descriptor = owner.descriptor_taker()(channel_.party());
    if (!entry.descriptor) {
      channel_.log_refusal(source_descriptor_bound, "refusing aux session " + aux_id_text(id) + ": its " +
                                                        channel_.party().text() +
                                                        " holds its share of the descriptors left to peers");
      return refuse(id);
    }
  }
  const std::string path = entry.file->path();
  entry.started = ++starts_;
  const auto added = files_.emplace(id, std::move(entry)).first;
  by_start_.emplace(added->second.started, &added->first);
  count(true);
  if (giver) giver->member->aux().give_way(giver->held, channel_.name());
  channel_.log(util::log_debug, "New aux session " + aux_id_text(id) + " -> " + path);
}

void aux_sessions_t::give_way(std::size_t held, const std::string& taker) {
  const std::string given = *by_start_.rbegin()->second;
  channel_.log_refusal(aux_session_given_way, "closing aux session " + aux_id_text(given) + ": its " +
                                                  channel_.party_word() + " holds " + std::to_string(held) +
                                                  " aux sessions, the most, and " + taker +
                                                  " below its share takes its place");
  refuse(given);
}

void aux_sessions_t::data(const std::string& id, const Data& data) {
  const auto found = files_.find(id);
  if (found == files_.end()) {
    channel_.log(util::log_debug, "Ignoring Data for aux session " + aux_id_text(id) + ": session is not open");
    return;
  }
  aux_file_t& file = *found->second.file;
  pools_t& pools = channel_.pools();
  // The node's bytes are shared among the parties as its sessions are.
  if (!channel_.admitted(pools.aux_byte_rule(), aux_byte_words, pools.aux_bytes().holdings(channel_.party()),
                         file.kept_bytes(data.buf().size(), data.offset()),
                         [&id] { return "dropping aux session " + aux_id_text(id); }))
    return refuse(id);
  if (const room_t room = file.room_for(data.buf().size(), data.offset()); room != room_t::room) {
    channel_.log_refusal(free_margin_bound,
                         "dropping aux session " + aux_id_text(id) +
                             (room == room_t::unknown
                                  ? ": the free space of the aux files' file system cannot be read"
                                  : ": the aux files' file system has no more room than the free space it "
                                    "keeps for other programs"));
    return refuse(id);
  }
  const std::uint64_t before = file.disk_bytes();
  try {
    file.write(data.buf().data(), data.buf().size(), data.offset());
  } catch (const std::exception&) {
    return refuse(id);
  }
  count_bytes(before, file.disk_bytes());
}

void aux_sessions_t::alarm(const std::string& id) {
  if (erase(id))
    channel_.log(util::log_debug, "Aux session " + aux_id_text(id) + " terminated by client");
  else
    channel_.log(util::log_debug, "Ignoring Alarm for session " + aux_id_text(id) + ": session is not open");
}

void aux_sessions_t::refuse(const std::string& id) {
  Alarm alarm;
  alarm.set_what("Internal server error");
  channel_.ipc().send_aux_alarm(id, std::move(alarm));
  erase(id);
}

void aux_sessions_t::drop_all() {
  while (!files_.empty()) erase(files_.begin()->first);
}

const aux_file_t* aux_sessions_t::open_file(const std::string& id) const {
  const auto found = files_.find(id);
  return found == files_.end() ? nullptr : found->second.file.get();
}

bool aux_sessions_t::erase(const std::string& id) {
  const auto found = files_.find(id);
  if (found == files_.end()) return false;
  const std::uint64_t held = found->second.file->disk_bytes();
  by_start_.erase(found->second.started);
  files_.erase(found);
  count_bytes(held, 0);
  count(false);
  return true;
}

void aux_sessions_t::count(bool more) {
  pools_t& pools = channel_.pools();
  auto& holders = pools.aux_sessions();
  if (more) {
    ++channel_.link().aux_sessions;
    holders.add(channel_.party());
    if (!member_) member_ = holders.join(channel_.party(), channel_.age(), channel_);
  } else {
    --channel_.link().aux_sessions;
    holders.remove(channel_.party());
    if (files_.empty() && member_) {
      holders.leave(*member_);
      member_.reset();
    }
  }
}

void aux_sessions_t::count_bytes(std::uint64_t before, std::uint64_t after) {
  auto& holders = channel_.pools().aux_bytes();
  if (after > before) {
    bytes_ += after - before;
    holders.add(channel_.party(), after - before);
  } else if (before > after) {
    bytes_ -= before - after;
    holders.remove(channel_.party(), before - after);
  }
}

}  // namespace vx::channel::engine
