#include "vx/channel/file/client_ipc.hpp"

#include <stdexcept>
#include <utility>

#include "cf/log_sink.hpp"
#include "io/serialized_message.hpp"
#include "vx/channel/file/protocol.hpp"

namespace vx::channel::file {

namespace {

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
      if (tracing()) log_trace(name_, "--> CANCEL ", post.cancel());
      delegate_.on_cancel(std::move(*post.mutable_cancel()));
      break;
    case Post::kFile:
      if (tracing()) log_trace(name_, "--> FILE ", post.file());
      delegate_.on_file(std::move(*post.mutable_file()));
      break;
    case Post::kAssist:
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
  link_.reset();
  delegate_.on_error(std::move(error));
}

}  // namespace vx::channel::file
