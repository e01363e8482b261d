#pragma once

#include <cstddef>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace vx::testbed {

// Writes the stand-in's report lines to a descriptor (its standard output)
// without ever making the event loop wait for the reader: what the reader
// has not taken yet waits here. A reader that reads only now and then (a
// test waiting on another program) thus never stalls the connections the
// stand-in serves.
class report_writer_t {
public:
  // Writes to a duplicate of `fd`, which is made non-blocking until flush.
  report_writer_t(boost::asio::io_context& io, int fd);
  // Flushes.
  ~report_writer_t();

  report_writer_t(const report_writer_t&) = delete;
  report_writer_t& operator=(const report_writer_t&) = delete;

  // The line and a newline.
  void write(const std::string& line);
  // Writes what waits, waiting for the reader, and leaves the descriptor
  // blocking: for the end of the program, once the event loop has stopped.
  void flush();

  // Bytes not yet taken by the reader.
  std::size_t waiting() const { return pending_.size(); }

private:
  // Writes what the descriptor takes now; waits for room for the rest.
  void write_now();

  boost::asio::posix::stream_descriptor out_;
  std::string pending_;
  bool waiting_for_room_ = false;
  // The reader went away: lines are dropped.
  bool failed_ = false;
};

}  // namespace vx::testbed
