/*
 * Carries typed messages over one link in both directions. Outgoing ASSIST, FILE and CANCEL are
 * each wrapped in a Post, serialized and handed to the link; an incoming frame is parsed back into
 * a Post and passed to the delegate by its kind. A frame that does not parse, an unexpected kind
 * and an exception thrown by the delegate all end in on_error, which closes the link before it
 * tells the delegate.
 */
#include "vx/channel/file/uplink_ipc.hpp"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

#include "cf/log_sink.hpp"
#include "io/serialized_message.hpp"
#include "vx/channel/file/protocol.hpp"

namespace vx::channel::file {

namespace {

bool tracing() { return uplink_ipc_t::trace && util::log_enabled(util::log_debug); }

void log_trace(const char* label, const google::protobuf::Message& message)
{
  util::log_sink(util::log_debug, std::string("FILE channel uplink: ") + label + dumper().dump(message));
}

}  // namespace

bool uplink_ipc_t::trace = false;

uplink_ipc_t::delegate_t::~delegate_t() = default;

uplink_ipc_t::uplink_ipc_t(delegate_t& delegate, std::unique_ptr<io::message_stream_t> stream) : delegate_(delegate)
{
  link_ = std::make_unique<io::ipc_link_t>(*this, std::move(stream));
}

uplink_ipc_t::~uplink_ipc_t() = default;

void uplink_ipc_t::send_assist(const Assist& assist)
{
  if (static_cast<std::size_t>(assist.pair_size()) <= max_request_files) {
    if (tracing()) log_trace("<-- ASSIST ", assist);
    Post post;
    *post.mutable_assist() = assist;
    send(post);
    return;
  }
  // The uplink takes at most max_request_files in one request.
  for (int first = 0; first < assist.pair_size(); first += static_cast<int>(max_request_files)) {
    Assist part;
    // With a limit of 100, 250 pairs would go out as 0-99, 100-199 and 200-249.
    const int end = std::min(assist.pair_size(), first + static_cast<int>(max_request_files));
    for (int i = first; i < end; ++i) *part.add_pair() = assist.pair(i);
    // Recurses only once: a part never exceeds the limit, so it takes the single-message branch
    // above.
    send_assist(part);
  }
}

void uplink_ipc_t::send_file(const File& file)
{
  if (tracing()) log_trace("<-- FILE ", file);
  Post post;
  *post.mutable_file() = file;
  send(post);
}

void uplink_ipc_t::send_cancel(const Cancel& cancel)
{
  if (tracing()) log_trace("<-- CANCEL ", cancel);
  Post post;
  *post.mutable_cancel() = cancel;
  send(post);
}

void uplink_ipc_t::send(const Post& post)
{
  // The link is gone once on_error has run, so a late send is dropped silently.
  if (link_) link_->send(io::serialize_message(post));
}

void uplink_ipc_t::on_message(const void* data, std::uint32_t size)
{
  try {
    Post post = parse_post(data, size);
    switch (post.kind_case()) {
    case Post::kAnswer:
      if (tracing()) log_trace("--> ANSWER ", post.answer());
      delegate_.on_answer_received(std::move(*post.mutable_answer()));
      break;
    case Post::kGetFile:
      if (tracing()) log_trace("--> GET_FILE ", post.get_file());
      delegate_.on_get_file_received(std::move(*post.mutable_get_file()));
      break;
    default:
      throw std::runtime_error("Unexpected message");
    }
  } catch (const std::exception&) {
    // The delegate destroys this codec from within the call.
    on_error(std::current_exception());
  }
}

void uplink_ipc_t::on_error(std::exception_ptr error)
{
  // The link goes first, so that anything the delegate still sends is dropped. The delegate call
  // stays last, because no member may be touched after it.
  link_.reset();
  delegate_.on_error(std::move(error));
}

}  // namespace vx::channel::file
