#pragma once

#include <boost/asio/io_context.hpp>

namespace vx::test {

// Runs every handler that is ready, and those they make ready, until none is:
// for scripted streams, whose completions are all posted, this is the whole
// exchange however slow the machine; pending timers and socket waits stay.
inline void run_ready(boost::asio::io_context& io)
{
  do io.restart();
  while (io.poll() != 0);
}

}  // namespace vx::test
