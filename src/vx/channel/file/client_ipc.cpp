/*
 * Turns the messages of one FILE connection into calls on a delegate, and the delegate's replies
 * into messages. What arrives is parsed, dispatched by kind and moved into the handler; what
 * leaves is wrapped in a Post and queued on the link. The link doubles as the sign that the
 * connection is up: once on_error has dropped it, sends do nothing.
 */
#include "vx/channel/file/client_ipc.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

#include "cf/log_sink.hpp"
#include "io/serialized_message.hpp"
#include "vx/channel/file/protocol.hpp"
#include "vx/channel/file/scanner.hpp"

namespace vx::channel::file {

namespace {

// The stream's one limit also covers FILE messages, whose chunk travels with a digest and an
// offset; the factor of two leaves room for them.
static_assert(max_request_message_size >= 2 * service::file::scanner_t::chunk_size, "a chunk is far below a request's bound");

void check_request_files(int count)
{
  if (static_cast<std::size_t>(count) > max_request_files)
    throw std::runtime_error("Protocol violation: a request names " + std::to_string(count) + " files, more than " +
                             std::to_string(max_request_files));
}

bool tracing() { return client_ipc_t::trace && util::log_enabled(util::log_debug); }

void log_trace(const std::string& name, const char* label, const google::protobuf::Message& message)
{
  util::log_sink(util::log_debug, name + ": " + label + dumper().dump(message));
}

}  // namespace

bool client_ipc_t::trace = false;

client_ipc_t::delegate_t::~delegate_t() = default;

client_ipc_t::client_ipc_t(delegate_t& delegate, std::unique_ptr<io::message_stream_t> stream, std::string name)
    : delegate_(delegate), name_(std::move(name))
{
  // A request past the most files it may name is refused on its length,
  // before its bytes are held.
  stream->set_message_limit(max_request_message_size);
  // The link takes the stream over and receiving starts with it, so the limit must already be set.
  link_ = std::make_unique<io::ipc_link_t>(*this, std::move(stream));
}

client_ipc_t::~client_ipc_t() = default;

void client_ipc_t::send_answer(const Answer& answer)
{
  if (tracing()) log_trace(name_, "<-- ANSWER ", answer);
  Post post;
  *post.mutable_answer() = answer;
  send(post);
}

void client_ipc_t::send_get_file(const GetFile& get_file)
{
  if (tracing()) log_trace(name_, "<-- GET_FILE ", get_file);
  Post post;
  *post.mutable_get_file() = get_file;
  send(post);
}

void client_ipc_t::send(const Post& post)
{
  if (link_) link_->send(io::serialize_message(post));
}

void client_ipc_t::on_message(const void* data, std::uint32_t size)
{
  try {
    Post post = parse_post(data, size);
    switch (post.kind_case()) {
    case Post::kCancel:
      // Checked before the trace and the handler, so that an overlong list is neither dumped nor
      // acted on.
      check_request_files(post.cancel().sha1_size());
      if (tracing()) log_trace(name_, "--> CANCEL ", post.cancel());
      delegate_.on_cancel(std::move(*post.mutable_cancel()));
      break;
    case Post::kFile:
      if (tracing()) log_trace(name_, "--> FILE ", post.file());
      delegate_.on_file(std::move(*post.mutable_file()));
      break;
    case Post::kAssist:
      check_request_files(post.assist().pair_size());
      if (tracing()) log_trace(name_, "--> ASSIST ", post.assist());
      delegate_.on_assist(std::move(*post.mutable_assist()));
      break;
    default:
      throw std::runtime_error("Unexpected message");
    }
  } catch (const std::exception&) {
    // The delegate destroys this codec from within the call.
    on_error(std::current_exception());
  }
}

void client_ipc_t::on_error(std::exception_ptr error)
{
  // Dropped before the delegate hears of the failure, so that whatever its handler still sends is
  // discarded. No member is touched after that call, since the delegate may destroy this codec in
  // it.
  link_.reset();
  delegate_.on_error(std::move(error));
}

}  // namespace vx::channel::file
