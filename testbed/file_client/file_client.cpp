/*
 * Keeps one entry per content digest from the offer to the answer. offer() hashes a file and
 * announces it; on_message() then routes the daemon's posts, either to a chunk read from the
 * stream kept open in the entry or to the verdict that removes it. A chunk request for a digest
 * already answered is therefore refused. Any error drops the link and is reported through on_end_.
 */
#include "file_client/file_client.hpp"

#include <stdexcept>
#include <utility>

#include "cf/exception.hpp"
#include "io/serialized_message.hpp"
#include "vx/channel/file/hash_file.hpp"
#include "vx/channel/file/protocol.hpp"

namespace vx::testbed {

using namespace vx::channel::file;

file_client_t::file_client_t(std::unique_ptr<io::message_stream_t> stream, on_verdict_t on_verdict, on_end_t on_end)
    : on_verdict_(std::move(on_verdict)), on_end_(std::move(on_end))
{
  // Made last, since it starts receiving and its callbacks need the members above.
  link_ = std::make_unique<io::ipc_link_t>(*this, std::move(stream));
}

file_client_t::~file_client_t() = default;

void file_client_t::offer(const std::string& path)
{
  auto stream = std::make_unique<std::ifstream>(path, std::ios::binary);
  errno = 0;
  if (!*stream) throw_file_error("cannot open file");
  const std::string sha1 = hash_file(*stream);
  if (!stream->seekg(0, std::ios::end)) throw_file_error("cannot seek file");
  const std::uint64_t size = static_cast<std::uint64_t>(stream->tellg());

  file_t& file = files_[sha1];
  file.paths.push_back(path);
  // An open stream means this digest is already on offer, so the path only joins the list and
  // shares the coming verdict.
  if (file.stream) return;
  file.stream = std::move(stream);
  file.size = size;
  Post post;
  auto* pair = post.mutable_assist()->add_pair();
  pair->set_sha1(sha1);
  pair->set_size(size);
  send(post);
}

void file_client_t::on_message(const void* data, std::uint32_t size)
{
  try {
    const Post post = parse_post(data, size);
    if (post.has_get_file()) return on_get_file(post.get_file());
    if (post.has_answer()) return on_answer(post.answer());
    throw std::runtime_error("Unexpected message");
  } catch (const std::exception&) {
    // A malformed or unexpected post ends the connection just as a failure of the link does.
    on_error(std::current_exception());
  }
}

void file_client_t::on_get_file(const GetFile& request)
{
  Post post;
  File& reply = *post.mutable_file();
  reply.set_sha1(request.sha1());
  const auto file = files_.find(request.sha1());
  // The offset is tested first so that the subtraction cannot wrap below zero. With a file of 100
  // bytes, offset 90 and size 20 fail because only 10 bytes remain. A chunk may be at most 1 MiB.
  const bool inside = file != files_.end() && request.offset() <= file->second.size &&
                      request.size() <= file->second.size - request.offset() && request.size() <= 1024 * 1024;
  std::string data;
  if (inside) {
    auto& stream = *file->second.stream;
    // Clears the state left by an earlier read; a stream still marked as failed would refuse the
    // seek.
    stream.clear();
    data.resize(request.size());
    if (!stream.seekg(static_cast<std::streamoff>(request.offset())) ||
        (request.size() > 0 && !stream.read(data.data(), static_cast<std::streamsize>(data.size()))))
      data.clear();
  }
  // A failed read has emptied data, so its size no longer matches and the error reply is sent. A
  // request for zero bytes inside the file gets an empty buffer.
  if (inside && data.size() == request.size()) {
    reply.mutable_buffer()->set_offset(request.offset());
    *reply.mutable_buffer()->mutable_data() = std::move(data);
  } else {
    reply.set_error(NOT_AVAILABLE);
  }
  send(post);
}

void file_client_t::on_answer(const Answer& answer)
{
  for (const auto& pair : answer.pair()) {
    const auto file = files_.find(pair.sha1());
    if (file == files_.end()) continue;
    std::string verdict = pair.has_clean()    ? "clean"
                          : pair.has_detect() ? "detect " + pair.detect().name()
                                              : "unknown";
    // The entry goes before the callbacks run, so waiting() no longer counts it and a callback may
    // offer the same content again.
    const auto paths = std::move(file->second.paths);
    files_.erase(file);
    for (const auto& path : paths) on_verdict_(path + ": " + verdict);
  }
}

void file_client_t::send(const Post& post)
{
  // Once on_error() has dropped the link, posts are discarded.
  if (link_) link_->send(io::serialize_message(post));
}

void file_client_t::on_error(std::exception_ptr error)
{
  link_.reset();
  on_end_(util::exception_text(error));
}

}  // namespace vx::testbed
