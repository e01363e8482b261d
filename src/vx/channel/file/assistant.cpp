/*
 * Passes scan requests and cancellations from the serving side straight to the file scanner,
 * leaving out the digest; it holds only a reference to the scanner's interface, which must outlive
 * it.
 */
#include "vx/channel/file/assistant.hpp"

#include <utility>

namespace vx::channel::file {

assistant_t::assistant_t(delegate_t& delegate) : delegate_(delegate) {}

assistant_t::~assistant_t() = default;

boost::any assistant_t::assist(const std::string&, std::uint64_t size, chunk_provider_t& provider,
                               clients_t::completion_t completion)
{
  return delegate_.assist(size, provider, std::move(completion));
}

void assistant_t::cancel(boost::any& handle) { delegate_.cancel(handle); }

}  // namespace vx::channel::file
