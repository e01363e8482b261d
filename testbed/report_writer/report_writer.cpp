#include "report_writer/report_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vx::testbed {
namespace {

int duplicate(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw std::system_error(errno, std::generic_category(), "report descriptor");
  return copy;
}

void set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return;
  ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

}  // namespace

report_writer_t::report_writer_t(boost::asio::io_context& io, int fd) : out_(io, duplicate(fd)) {
  set_blocking(out_.native_handle(), false);
}

report_writer_t::~report_writer_t() { flush(); }

void report_writer_t::write(const std::string& line) {
  if (failed_) return;
  pending_ += line;
  pending_ += '\n';
  if (!waiting_for_room_) write_now();
}

void report_writer_t::write_now() {
  while (!pending_.empty()) {
    const ssize_t n = ::write(out_.native_handle(), pending_.data(), pending_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waiting_for_room_ = true;
      // The writer lives as long as the event loop runs its handlers.
      out_.async_wait(boost::asio::posix::stream_descriptor::wait_write, [this](const boost::system::error_code& ec) {
        // Aborted: the writer may be gone.
        if (ec == boost::asio::error::operation_aborted) return;
        waiting_for_room_ = false;
        write_now();
      });
      return;
    }
    if (n <= 0) {
      failed_ = true;
      pending_.clear();
      return;
    }
    pending_.erase(0, static_cast<std::size_t>(n));
  }
}

void report_writer_t::flush() {
  // Left blocking: the descriptor's file is shared with whoever gave it (a
  // terminal, say), and later lines are written at once.
  set_blocking(out_.native_handle(), true);
  while (!pending_.empty() && !failed_) {
    const ssize_t n = ::write(out_.native_handle(), pending_.data(), pending_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending_.erase(0, static_cast<std::size_t>(n));
  }
  pending_.clear();
}

}  // namespace vx::testbed
