/*
 * Plays the server side of the client protocol over framed streams and lets the content of a job
 * choose its answer. A connection comes from the acceptor or straight through serve(), and gets a
 * record that stays and a connection_t that goes when the link ends. Each frame is parsed in
 * on_message() and dispatched by tag in handle(), which keeps a table of open jobs: INIT must come
 * first, chunks then fill the job, and a scan or data request is answered from what was gathered.
 * Markers in the data go before the configured fault, and what happens is told through the owner's
 * say().
 */
#include "pellow/stand_in.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "cf/error.hpp"
#include "cf/exception.hpp"
#include "io/callback_wrapper.hpp"
#include "io/length_prefixed_message_stream.hpp"
#include "io/serialized_message.hpp"
#include "paced_stream/paced_stream.hpp"

namespace vx::testbed {

namespace {

using from_client_t = pw::ClientMessage;
using to_client_t = pw::ServerMessage;

// The most data put into one DATA_CHUNK on the way back: 70000 bytes leave as 32768, 32768 and
// 4464.
constexpr std::size_t max_chunk = 32768;

// Serves both the lookup by name and the list of names for the help, so a fault needs a row here
// before the command line or a marker can choose it.
const std::pair<const char*, pellow_fault_t> fault_names[] = {
    {"none", pellow_fault_t::none},
    {"alarm", pellow_fault_t::alarm},
    {"silence", pellow_fault_t::silence},
    {"garbage", pellow_fault_t::garbage},
    {"missing-field", pellow_fault_t::missing_field},
    {"duplicate-response", pellow_fault_t::duplicate_response},
    {"data-response", pellow_fault_t::data_response},
    {"data-chunk", pellow_fault_t::data_chunk},
    {"too-much-data", pellow_fault_t::too_much_data},
    {"adjust-window", pellow_fault_t::adjust_window},
};

// The word after a marker: up to the next blank or line end.
std::optional<std::string> marker_word(const std::string& data, const char* marker)
{
  // The first marker in the data counts. "PELLOW-DETECT:Abc rest" gives "Abc"; a marker at the
  // very end, or with a blank right behind it, gives an empty word, which differs from no marker
  // at all.
  const auto at = data.find(marker);
  if (at == std::string::npos) return std::nullopt;
  const auto from = at + std::strlen(marker);
  const auto to = data.find_first_of(" \t\r\n", from);
  return data.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

std::string application_text(const from_client_t& message)
{
  if (!message.has_origin()) return "(no origin)";
  // The number is printed beside the name, and a value without a descriptor still gets a readable
  // text.
  const auto* value = zt::Application_descriptor()->FindValueByNumber(message.origin());
  return (value != nullptr ? cf_enum_value_text(*value) : std::string("application")) + " (" +
         std::to_string(message.origin()) + ")";
}

to_client_t make(to_client_t::ServerMessageTag tag, std::uint32_t job_id)
{
  to_client_t message;
  message.set_tag(tag);
  message.set_job_id(job_id);
  return message;
}

}  // namespace

// Compares whole names with case, for the command line and for the word behind a fault marker
// alike.
std::optional<pellow_fault_t> pellow_fault_from_name(const std::string& name)
{
  for (const auto& [text, fault] : fault_names) {
    if (name == text) return fault;
  }
  return std::nullopt;
}

std::vector<std::string> pellow_fault_names()
{
  std::vector<std::string> names;
  for (const auto& entry : fault_names) names.emplace_back(entry.first);
  return names;
}

// One client connection: its jobs and what it sent.
class pellow_stand_in_t::connection_t : public io::ipc_link_t::delegate_t {
public:
  // self is this connection's own place in the owner's list, needed by end() to erase it. Both
  // self and record stay valid while other connections come and go, since std::list does not move
  // its elements.
  connection_t(pellow_stand_in_t& owner, std::list<std::unique_ptr<connection_t>>::iterator self,
               connection_record_t& record, std::unique_ptr<io::message_stream_t> stream)
      : owner_(owner), self_(self), record_(record), link_(std::make_unique<io::ipc_link_t>(*this, std::move(stream)))
  {
    // Uses record_.number, which serve() therefore sets before it makes the connection.
    say("opened");
  }

  void on_message(const void* data, std::uint32_t size) override
  {
    from_client_t message;
    if (!message.ParseFromArray(data, static_cast<int>(size))) {
      say("a message that does not parse (" + std::to_string(size) + " bytes); closing");
      // end() destroys this object, so nothing may follow it here; the same holds for its other
      // callers.
      return end();
    }
    // Stored before it is handled, so the record also holds messages that handle() then turns
    // down.
    if (owner_.options_.keep) record_.received.push_back(message);
    handle(message);
  }

  void on_error(std::exception_ptr error) override
  {
    // End of file is how an ordinary close by the client shows; other errors are reported with
    // their text. Either way the connection ends.
    const auto code = util::error_code_of(error);
    say(code && *code == boost::asio::error::eof ? "closed by the client" : "ended: " + cf_what(error));
    end();
  }

  void close()
  {
    say("closed by the stand-in");
    end();
  }

  // Closes the connection; destroys this.
  void end()
  {
    link_.reset();
    // The record outlives the connection, which is how a closed one can still be looked at through
    // connections().
    record_.open = false;
    // Must stay the last statement: erasing the list entry deletes this object.
    owner_.connections_.erase(self_);
  }

private:
  // chunks and bytes count whatever arrives, while data is filled only when the options say keep;
  // sizes in the reports therefore come from bytes and not from data.
  struct job_t {
    std::string data;
    std::size_t chunks = 0;
    std::size_t bytes = 0;
  };

  void say(const std::string& text) { owner_.say("connection " + std::to_string(record_.number) + ": " + text); }
  void say_job(std::uint32_t id, const std::string& text) { say("job " + std::to_string(id) + ": " + text); }

  void handle(const from_client_t& message)
  {
    const std::uint32_t id = message.job_id();
    // HELLO speaks for the whole connection and needs no job. Other messages without a job id are
    // reported and dropped, and the connection stays open.
    if (message.tag() != from_client_t::HELLO && !message.has_job_id()) {
      say(from_client_t::ClientMessageTag_Name(message.tag()) + " without a job id");
      return;
    }
    switch (message.tag()) {
    case from_client_t::HELLO:
      say("HELLO from " + application_text(message) + ", pid " + std::to_string(message.origin_pid()) +
          ", flow control " + (message.flow_control() ? "on" : "off"));
      return;
    case from_client_t::INIT:
      if (jobs_.count(id) != 0) say_job(id, "INIT for a job already open; starting it afresh");
      // A fresh job_t replaces an open job of the same id, so its old data and counts do not leak
      // into the next scan.
      jobs_[id] = job_t();
      say_job(id, "INIT");
      return;
    case from_client_t::DATA_CHUNK: {
      const auto job = jobs_.find(id);
      if (job == jobs_.end()) return say_job(id, "DATA_CHUNK for a job not open");
      if (owner_.options_.keep) job->second.data += message.data();
      job->second.bytes += message.data().size();
      ++job->second.chunks;
      say_job(id, "DATA_CHUNK of " + std::to_string(message.data().size()) + " bytes");
      return;
    }
    // Scanning leaves the job open: it can be scanned again or asked for its data until RESET
    // removes it or INIT replaces it.
    case from_client_t::SCAN_REQUEST: {
      const auto job = jobs_.find(id);
      if (job == jobs_.end()) return say_job(id, "SCAN_REQUEST for a job not open");
      say_job(id, "SCAN_REQUEST after " + std::to_string(job->second.chunks) + " chunks, " +
                      std::to_string(job->second.bytes) + " bytes, options {" +
                      message.scan_options().ShortDebugString() + "}");
      return answer_scan(id, job->second);
    }
    case from_client_t::GET_DATA_REQUEST: {
      const auto job = jobs_.find(id);
      if (job == jobs_.end()) return say_job(id, "GET_DATA_REQUEST for a job not open");
      return answer_get_data(id, job->second);
    }
    case from_client_t::RESET:
      // erase() returns how many entries went, so one call both closes the job and tells whether
      // there was one.
      say_job(id, jobs_.erase(id) != 0 ? "RESET" : "RESET for a job not open");
      return;
    }
  }

  // A valid name behind the marker beats the configured fault, so PELLOW-FAULT:none gives a job
  // its proper answer while other jobs get the fault. An unknown name falls back to the configured
  // one.
  pellow_fault_t fault_of(const job_t& job) const
  {
    if (const auto name = marker_word(job.data, pellow_fault_marker)) {
      if (const auto fault = pellow_fault_from_name(*name)) return *fault;
    }
    return owner_.options_.fault;
  }

  // The threat marker is tried first, so data holding both markers is reported as a detection.
  // verdict is filled in for the report line.
  zt::ScanReport report_of(const job_t& job, std::string& verdict) const
  {
    zt::ScanReport report;
    report.set_object("stream");
    report.set_size(job.bytes);
    if (const auto name = marker_word(job.data, pellow_detect_marker)) {
      auto* virus = report.add_virus();
      virus->set_type(zt::QL_KNOWN_VIRUS);
      virus->set_name(*name);
      verdict = "detect " + *name;
    } else if (job.data.find(pellow_unknown_marker) != std::string::npos) {
      report.set_error(zt::QL_UNPACKING_ERROR);
      verdict = "unknown";
    } else {
      verdict = "clean";
    }
    return report;
  }

  void answer_scan(std::uint32_t id, const job_t& job)
  {
    const pellow_fault_t fault = fault_of(job);
    std::string verdict;
    // Built ahead of the switch, because several faults send this proper answer unchanged, twice
    // or with a part taken away.
    to_client_t response = make(to_client_t::SCAN_RESPONSE, id);
    *response.mutable_scan_report() = report_of(job, verdict);
    switch (fault) {
    case pellow_fault_t::none:
    // This fault shows only when the data is asked for, in answer_get_data(); the scan itself is
    // answered normally.
    case pellow_fault_t::too_much_data:
      send(response);
      return say_job(id, "answered " + verdict);
    case pellow_fault_t::alarm: {
      to_client_t alarm = make(to_client_t::ALARM, id);
      alarm.mutable_error()->set_code(owner_.options_.alarm_code);
      alarm.mutable_error()->set_what(owner_.options_.alarm_text);
      send(alarm);
      return say_job(id, "sent ALARM (code " + std::to_string(owner_.options_.alarm_code) + ", " +
                             owner_.options_.alarm_text + ")");
    }
    case pellow_fault_t::silence:
      return say_job(id, "left unanswered");
    case pellow_fault_t::garbage:
      // 'g' begins a field of wire type 7, which does not exist.
      send_bytes("garbage");
      return say_job(id, "sent a frame that is no message");
    case pellow_fault_t::missing_field:
      // The tag and the job id stay, so the message still belongs to this job and lacks just the
      // report.
      response.clear_scan_report();
      send(response);
      return say_job(id, "sent SCAN_RESPONSE without its report");
    case pellow_fault_t::duplicate_response:
      send(response);
      send(response);
      return say_job(id, "answered " + verdict + ", twice");
    case pellow_fault_t::data_response: {
      to_client_t message = make(to_client_t::GET_DATA_RESPONSE, id);
      message.set_data_size(1);
      send(message);
      return say_job(id, "sent GET_DATA_RESPONSE nobody asked for");
    }
    case pellow_fault_t::data_chunk: {
      to_client_t message = make(to_client_t::DATA_CHUNK, id);
      message.set_data("x");
      send(message);
      return say_job(id, "sent DATA_CHUNK nobody asked for");
    }
    case pellow_fault_t::adjust_window: {
      // Not built with make(), as this message carries no job id.
      to_client_t message;
      message.set_tag(to_client_t::ADJUST_WINDOW);
      message.set_window_change(1);
      send(message);
      return say_job(id, "sent ADJUST_WINDOW");
    }
    }
  }

  // The job's own data back, in chunks.
  void answer_get_data(std::uint32_t id, const job_t& job)
  {
    // With the fault on, 5 bytes of data are announced as 4 and sent as 5. An empty job borrows
    // one "x", since the size less one would wrap around at zero: it announces 0 and sends 1.
    const bool too_much = fault_of(job) == pellow_fault_t::too_much_data;
    const std::string data = too_much && job.data.empty() ? std::string("x") : job.data;
    to_client_t response = make(to_client_t::GET_DATA_RESPONSE, id);
    response.set_data_size(too_much ? data.size() - 1 : data.size());
    send(response);
    // Empty data sends no chunk at all; the response with size 0 is then the whole answer.
    for (std::size_t at = 0; at < data.size(); at += max_chunk) {
      to_client_t chunk = make(to_client_t::DATA_CHUNK, id);
      chunk.set_data(data.substr(at, max_chunk));
      send(chunk);
    }
    say_job(id, "GET_DATA_REQUEST; sent " + std::to_string(data.size()) + " bytes" +
                    (too_much ? ", one more than announced" : ""));
  }

  void send(const to_client_t& message)
  {
    if (link_) link_->send(io::serialize_message(message));
  }

  void send_bytes(const std::string& bytes)
  {
    if (!link_) return;
    // These bytes skip the message serializer, so they are copied into a buffer of their own,
    // which the link takes over.
    auto data = std::make_unique<std::uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), data.get());
    link_->send(std::move(data), static_cast<std::uint32_t>(bytes.size()));
  }

  pellow_stand_in_t& owner_;
  // Lets end() erase the connection without searching the list.
  std::list<std::unique_ptr<connection_t>>::iterator self_;
  connection_record_t& record_;
  std::unique_ptr<io::ipc_link_t> link_;
  std::map<std::uint32_t, job_t> jobs_;
};

pellow_stand_in_t::pellow_stand_in_t(boost::asio::io_context& io, pellow_options_t options)
    : io_(io), options_(std::move(options))
{
  // Without a path there is no acceptor, and connections come only through serve().
  if (options_.socket_path.empty()) return;
  // What an earlier run left behind; any other file there is a mistake worth seeing.
  struct stat st {};
  // lstat() looks at the path itself, so a symbolic link is not taken for a socket, even when it
  // points to one, and is left in place.
  if (::lstat(options_.socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(options_.socket_path.c_str());
  acceptor_ = std::make_unique<io::local_acceptor_t>(*this, io_);
  acceptor_->listen(boost::asio::local::stream_protocol::endpoint(options_.socket_path));
}

pellow_stand_in_t::~pellow_stand_in_t() = default;

void pellow_stand_in_t::serve(std::unique_ptr<io::message_stream_t> stream)
{
  // Records are never removed, so numbers start at 1 and are not used twice.
  connection_record_t& record = records_.emplace_back();
  record.number = static_cast<int>(records_.size());
  // The empty slot comes first because the connection's constructor wants the iterator to its own
  // place.
  connections_.emplace_back();
  const auto self = std::prev(connections_.end());
  *self = std::make_unique<connection_t>(*this, self, record, std::move(stream));
}

// close() erases the connection from the list, so taking the front one each time empties it; an
// ordinary iterator loop would step on from an erased entry.
void pellow_stand_in_t::close_all()
{
  while (!connections_.empty()) connections_.front()->close();
}

void pellow_stand_in_t::on_local_client(boost::asio::local::stream_protocol::socket socket)
{
  auto stream = io::make_length_prefixed_stream(std::move(socket));
  // Without a pause the stream is served directly, sparing each receive a trip through a timer.
  if (options_.read_pause.count() == 0) return serve(std::move(stream));
  serve(std::make_unique<paced_stream_t>(std::move(stream), options_.read_pause));
}

void pellow_stand_in_t::say(const std::string& line)
{
  // Kept before it is passed on, so the hook already finds the line in report().
  report_.push_back(line);
  if (on_line) on_line(line);
}

}  // namespace vx::testbed
