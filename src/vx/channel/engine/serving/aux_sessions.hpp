#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "share/holders.hpp"
#include "vx/channel/engine/protocol.pb.h"
#include "vx/channel/engine/serving/aux_file.hpp"
#include "vx/link/peer_descriptors.hpp"

namespace vx::channel::engine {

class client_t;

// One channel's aux sessions, each a sparse copy in the temporary folder
// that the peer's Data fill. A start is weighed against the link's bound and
// the party's share of the node's aux sessions, where a party below its
// share that finds them all held takes the place of one of the party that
// holds most; a Data against the party's share of the node's bytes on disk
// and the file system's free margin. Past a bound the peer gets the aux
// alarm for that session alone. What the channel holds is counted for its
// link, its party and the node as it changes: a Data moves the counts by
// what its write added on disk.
class aux_sessions_t {
public:
  explicit aux_sessions_t(client_t& channel) : channel_(channel) {}
  // The sessions must have been dropped (drop_all).
  ~aux_sessions_t() = default;

  aux_sessions_t(const aux_sessions_t&) = delete;
  aux_sessions_t& operator=(const aux_sessions_t&) = delete;

  void start(std::string id, StartSession start);
  void data(const std::string& id, const Data& data);
  void alarm(const std::string& id);

  // Tells the peer that its aux session `id` is dropped, and drops it.
  void refuse(const std::string& id);
  // Drops every aux session, telling nobody: the channel ends.
  void drop_all();
  // The newest aux session of this channel closes for a channel (`taker`)
  // of a party below its share; this channel's party holds `held`, the most.
  void give_way(std::size_t held, const std::string& taker);

  // The file of the open aux session `id`; null when it is not open.
  const aux_file_t* open_file(const std::string& id) const;
  std::size_t size() const { return files_.size(); }
  // The space the files take on disk, as of their last writes.
  std::uint64_t bytes() const { return bytes_; }

private:
  struct entry_t {
    std::unique_ptr<aux_file_t> file;
    // Counted for the channel's descriptor party; given back before the
    // file closes.
    std::optional<link::peer_descriptors_t::hold_t> descriptor;
    // Its place among the channel's sessions by when they started.
    std::uint64_t started = 0;
  };

  // Every entry leaves through here, so that the counts stay right; false
  // when the aux session was not open.
  bool erase(const std::string& id);
  // Counts one more or one fewer aux session for the link, the party and
  // the node; the channel is among its party's members while it holds any.
  void count(bool more);
  // The channel's files went from `before` to `after` bytes on disk.
  void count_bytes(std::uint64_t before, std::uint64_t after);

  client_t& channel_;
  std::map<std::string, entry_t> files_;
  // The ids of the open sessions by when they started (keys of files_):
  // the peer chooses the ids, so their order says nothing of age.
  std::map<std::uint64_t, const std::string*> by_start_;
  std::uint64_t starts_ = 0;
  std::uint64_t bytes_ = 0;
  std::optional<share::holders_t<client_t>::position_t> member_;
};

}  // namespace vx::channel::engine
