/*
 * Serves file scans to requesters: each connection becomes a client, and each file it offers an
 * interest that owns one running scan. ASSIST starts scans through the delegate; a scan asks for
 * bytes with get_chunk, which goes out as GET_FILE, and the FILE that returns is matched by its
 * exact range to the waiting callback. A verdict, a cancel, the requester's own error, a missed
 * chunk deadline or the end of the connection ends an interest. Clients share counts of files per
 * party, kept apart for linked and local ones, and these decide how many files of an ASSIST may
 * start.
 */
#include "vx/channel/file/clients.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>

#include "cf/exception.hpp"
#include "cf/log_sink.hpp"
#include "text/duration_text.hpp"
#include "vx/channel/file/protocol.hpp"

namespace vx::channel::file {

clients_t::assist_delegate_t::~assist_delegate_t() = default;

clients_t::clients_t(boost::asio::io_context& io, assist_delegate_t& delegate, interest_limits_t limits,
                     std::chrono::steady_clock::duration chunk_deadline)
    : io_(io), delegate_(delegate), limits_(limits), chunk_deadline_(chunk_deadline)
{
}

clients_t::~clients_t() = default;

void clients_t::add(std::unique_ptr<io::message_stream_t> stream, std::string name, const share::party_t& party)
{
  add_client(std::move(stream), std::move(name), party, true);
}

void clients_t::add_local(std::unique_ptr<io::message_stream_t> stream, std::string name, const share::party_t& uid)
{
  add_client(std::move(stream), std::move(name), uid, false);
}

void clients_t::add_client(std::unique_ptr<io::message_stream_t> stream, std::string name,
                           const share::party_t& party, bool linked)
{
  // The empty slot goes in first, so that the client can be built with the iterator by which it
  // later erases itself.
  clients_.emplace_back();
  const auto self = std::prev(clients_.end());
  try {
    *self = std::make_unique<client_t>(*this, self, std::move(stream), std::move(name), party, linked);
  } catch (...) {
    // A slot left behind would hold a null pointer, which stop follows unchecked.
    clients_.erase(self);
    throw;
  }
}

void clients_t::stop()
{
  for (auto& client : clients_) {
    // Scans are cancelled while the entries that hold their handles still exist; clearing the list
    // destroys those entries.
    client->cancel_all();
    client_gone();
  }
  clients_.clear();
}

// The request count is read from the stream before the codec takes the stream over. Members are
// initialised in the order of their declaration, so requests_ has to be declared ahead of ipc_.
clients_t::client_t::client_t(clients_t& owner, client_list_t::iterator self,
                              std::unique_ptr<io::message_stream_t> stream, std::string name,
                              const share::party_t& party, bool linked)
    : owner_(owner),
      self_(self),
      party_(party),
      linked_(linked),
      files_(linked ? owner.peer_files_ : owner.local_files_),
      requests_(stream->request_count()),
      ipc_(*this, std::move(stream), std::move(name))
{
  // Last: a requester that failed to start never joined.
  place_ = files_.join(party_, ++owner_.client_serial_, *this);
  log_line(started_line, ": started");
}

// This body runs before the members are destroyed, so interests still in the map take their files
// off the party's count after the place is given up; files_ has to accept that order.
clients_t::client_t::~client_t() { files_.leave(place_); }

void clients_t::client_t::on_assist(Assist assist)
{
  // The whole request is refused on one bad digest, before any is used.
  for (const auto& pair : assist.pair()) check_sha1(pair.sha1());
  // One line per request, however many files it names.
  if (assist.pair_size() == 1) {
    log_line(assist_line, ": assist for file ", util::outside(to_hex(assist.pair(0).sha1())), " requested");
  } else if (assist.pair_size() > 1) {
    log_line(assist_line, ": assist for ", std::to_string(assist.pair_size()), " files requested");
  }
  const interest_holding_t holding{interests_.size(), files_.held_by(party_),
                                   linked() ? owner_.peer_interests() : 0, owner_.interests()};
  // Worked out once per request and counted down as files start. With room for 2 and 5 new files,
  // the first 2 start and the other 3 go back as unknown in a single answer; files already being
  // scanned use up no room.
  auto room = interest_room(holding, linked(), owner_.limits_);
  Answer unknown;
  for (const auto& pair : assist.pair()) {
    // A file already being scanned for this client keeps its scan.
    if (interests_.count(pair.sha1()) != 0) continue;
    if (room.files == 0) {
      auto* refused = unknown.add_pair();
      refused->set_sha1(pair.sha1());
      // Calling the mutable accessor is what marks the pair as unknown, though nothing is written
      // through it.
      refused->mutable_unknown();
      continue;
    }
    // A throw from here leaves on_assist and makes the codec report an error, which cancels the
    // files this request had already started.
    start_interest(pair.sha1(), pair.size());
    --room.files;
  }
  if (unknown.pair_size() > 0) refuse(unknown, room.bound);
}

void clients_t::client_t::refuse(const Answer& unknown, interest_bound_t bound)
{
  // No larger than the ASSIST it answers, which fitted in one message.
  ipc_.send_answer(unknown);
  const auto& limits = owner_.limits_;
  const auto count = [](std::size_t files) { return std::to_string(files); };
  const std::string party = party_.kind_word();
  const std::string why = [&] {
    switch (bound) {
    case interest_bound_t::client:
      return "the client has " + count(limits.client) + " files being scanned, the most it may";
    case interest_bound_t::party:
      return "its " + party + " has " + count(limits.party) + " files being scanned, the most it may";
    case interest_bound_t::share:
      // What the party and the peers hold now: at or past the share and its bound.
      return "its " + party + " has " + count(files_.held_by(party_)) +
             " files being scanned and the peers " + count(owner_.peer_interests()) + ": a " + party +
             " holding its share of " + count(limits.party_share) + " stops at " + count(limits.peers_beyond_share());
    case interest_bound_t::peers:
      return "the peers have " + count(limits.peers()) + " files being scanned, the most they may";
    case interest_bound_t::local_share:
      return "its " + party + " has " + count(files_.held_by(party_)) + " files being scanned and the node " +
             count(owner_.interests()) + ": a " + party + " holding its share of " + count(limits.local_share) +
             " stops at " + count(limits.node_beyond_local_share());
    case interest_bound_t::node: break;
    }
    return "the node has " + count(limits.node) + " files being scanned, the most it may";
  }();
  // Each kind of bound has its own throttle, so that frequent refusals for one do not hide the
  // first for another.
  util::log_throttled(owner_.bound_logs_[static_cast<std::size_t>(bound)], util::log_warning, name(), ": answering ",
                      std::to_string(unknown.pair_size()), " files unknown: ", why);
}

void clients_t::client_t::start_interest(const std::string& sha1, std::uint64_t size)
{
  // In the map before the scan starts: the scan may ask for its first chunk,
  // which names the file by this entry's key, from within the constructor.
  const auto interest = interests_.emplace(sha1, nullptr).first;
  try {
    interest->second = std::make_unique<assist_entry_t>(*this, interest, size);
  } catch (...) {
    // The entry is still null here, and cancel_all and on_file use the pointer without a check.
    interests_.erase(interest);
    throw;
  }
}

// For files the requester itself gave up, so no answer is sent. The scan is cancelled first
// because its handle lives in the entry being erased.
void clients_t::client_t::end_interest(interests_t::iterator interest)
{
  owner_.delegate_.cancel(interest->second->handle());
  interests_.erase(interest);
}

void clients_t::client_t::expire(interests_t::iterator interest)
{
  util::log_throttled(owner_.deadline_log_, util::log_warning, name(), ": answering file ",
                      util::outside(to_hex(interest->first)), " unknown: no chunk within ",
                      util::duration_text(owner_.chunk_deadline_), " of its request");
  // The scan and its Pellow job go first, as when a scan completes.
  owner_.delegate_.cancel(interest->second->handle());
  ipc_.send_answer(make_answer(interest->first, Answer_Unknown()));
  // Erased after the answer, which still reads the digest from this entry's key.
  interests_.erase(interest);
}

void clients_t::client_t::on_file(File file)
{
  check_sha1(file.sha1());
  const auto interest = interests_.find(file.sha1());
  // Not a protocol violation: the scan may have ended, by verdict or deadline, while the chunk it
  // asked for was on its way.
  if (interest == interests_.end()) {
    util::log_parts(util::log_debug, name(), ": ignoring chunk of file ", util::outside(to_hex(file.sha1())), ": no interest found");
    return;
  }
  switch (file.chunk_case()) {
  case File::kError:
    log_line(not_provided_line, ": client failed to provide file ", util::outside(to_hex(file.sha1())),
             "; removing interest");
    // Only this file ends; the connection and the client's other scans go on.
    end_interest(interest);
    return;
  case File::kBuffer:
    // A refused buffer has not been moved from, so the log line can still read its size.
    if (!interest->second->on_buffer(*file.mutable_buffer())) {
      util::log_parts(util::log_debug, name(), ": ignoring chunk (", std::to_string(file.buffer().offset()), ", ",
                      std::to_string(file.buffer().data().size()), ") of file ", util::outside(to_hex(file.sha1())),
                      ": chunk has not been requested");
    }
    return;
  default:
    // A FILE with neither an error nor a buffer; the throw makes the codec end the connection.
    throw std::runtime_error("Protocol violation");
  }
}

void clients_t::client_t::on_cancel(Cancel cancel)
{
  for (const auto& sha1 : cancel.sha1()) check_sha1(sha1);
  if (cancel.sha1_size() == 1) return cancel_one(cancel.sha1(0));
  // One line per request, however many files it names.
  std::size_t removed = 0;
  for (const auto& sha1 : cancel.sha1()) {
    const auto interest = interests_.find(sha1);
    // Files already answered, and repeats within the list, are passed over: a cancel for 3 files
    // of which 1 has its verdict logs 3 requested and 2 removed.
    if (interest == interests_.end()) continue;
    end_interest(interest);
    ++removed;
  }
  if (cancel.sha1_size() == 0) return;
  log_line(cancel_line, ": cancel for ", std::to_string(cancel.sha1_size()), " files requested; removed ",
           std::to_string(removed), " interests");
}

void clients_t::client_t::cancel_one(const std::string& sha1)
{
  log_line(cancel_line, ": cancel for file ", util::outside(to_hex(sha1)), " requested; removing interest");
  const auto interest = interests_.find(sha1);
  // A cancel can cross with the verdict, so a missing interest is no error.
  if (interest == interests_.end()) {
    util::log_parts(util::log_debug, name(), ": no interest in file ", util::outside(to_hex(sha1)), " found; nothing to remove");
    return;
  }
  end_interest(interest);
}

void clients_t::client_t::on_error(std::exception_ptr error)
{
  log_line(ended_line, ": ", util::exception_text(error));
  cancel_all();
  owner_.client_gone();
  // Last: this destroys the client, its codec and its interests.
  owner_.clients_.erase(self_);
}

void clients_t::client_t::cancel_all()
{
  // The entries stay in the map, since both callers destroy the client next and its interests go
  // with it.
  for (auto& interest : interests_) owner_.delegate_.cancel(interest.second->handle());
}

clients_t::assist_entry_t::assist_entry_t(client_t& client, client_t::interests_t::iterator self, std::uint64_t size)
    : client_(client), self_(self), deadline_(client.owner_.io_), hold_(client.requests_)
{
  handle_ = client_.owner_.delegate_.assist(self_->first, size, *this,
                                            wrap([this](verdict_t verdict) { on_answer(std::move(verdict)); }));
  // Last: an entry whose scan failed to start is never destroyed as one.
  count(true);
}

// Counting down here covers verdict, cancel, expiry and the client's end alike, as each of them
// destroys the entry.
clients_t::assist_entry_t::~assist_entry_t() { count(false); }

void clients_t::assist_entry_t::count(bool started)
{
  started ? client_.files_.add(client_.party_) : client_.files_.remove(client_.party_);
}

void clients_t::assist_entry_t::get_chunk(std::uint64_t offset, std::uint64_t size, callback_t callback)
{
  // One timer serves all outstanding requests: the first arms it, and it runs until none is left.
  // Requests made meanwhile do not push it back.
  if (pending_.empty()) {
    deadline_.expires_after(client_.owner_.chunk_deadline_);
    deadline_.async_wait(wrap([this](boost::system::error_code error) { on_deadline(error); }));
  }
  // The range is the key, so requests outstanding together must differ in offset or size; the same
  // range again would replace the waiting callback.
  pending_[{offset, size}] = std::move(callback);
  GetFile get_file;
  get_file.set_sha1(self_->first);
  get_file.set_offset(offset);
  get_file.set_size(size);
  client_.ipc_.send_get_file(get_file);
}

const void* clients_t::assist_entry_t::party() const
{
  // The address stands for the party. Returning it instead of this entry makes all files of the
  // client share one turn.
  return &client_.place_.party();
}

bool clients_t::assist_entry_t::on_buffer(File_Buffer& buffer)
{
  // Only a chunk of exactly a requested range answers the request.
  const auto request = pending_.find({buffer.offset(), buffer.data().size()});
  // For a request of 4096 bytes at offset 0, a chunk of 4000 bytes at 0 is refused and the request
  // goes on waiting with its deadline running.
  if (request == pending_.end()) return false;
  // The request is removed and the timer stopped before the callback runs, since the callback may
  // ask for the next chunk at once. In the other order, the cancel could stop the timer armed for
  // that new request.
  auto callback = std::move(request->second);
  pending_.erase(request);
  if (pending_.empty()) deadline_.cancel();
  callback(nullptr, std::move(*buffer.mutable_data()));
  return true;
}

// Cancelling a timer does not recall a handler already queued, so this can run without an error
// although the chunk came. By then either nothing is pending or a later request has moved the
// expiry into the future.
void clients_t::assist_entry_t::on_deadline(boost::system::error_code error)
{
  // A request answered as the timer ran out, and the next one asked since.
  if (error || pending_.empty() || deadline_.expiry() > std::chrono::steady_clock::now()) return;
  // Last: this destroys the interest.
  client_.expire(self_);
}

// The scan is over by now, so unlike expire this does not cancel it. The answer goes first because
// it takes the digest from the map entry.
void clients_t::assist_entry_t::on_answer(verdict_t verdict)
{
  client_.ipc_.send_answer(make_answer(self_->first, verdict));
  // Last: this destroys the interest.
  client_.interests_.erase(self_);
}

}  // namespace vx::channel::file
