#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <boost/any.hpp>

#include "vx/channel/file/chunk_provider.hpp"
#include "vx/channel/file/clients.hpp"
#include "vx/channel/file/verdict.hpp"

namespace vx::channel::file {

// Hands the serving side's scans to the file scanner, which needs the size
// and the chunk source but not the digest.
class assistant_t : public clients_t::assist_delegate_t {
public:
  // What the file scanner implements.
  class delegate_t {
  public:
    // Starts one scan; see clients_t::assist_delegate_t::assist for when the
    // completion may run. A scan that cannot finish for a reason of its own
    // (its checking service failed it) completes with Answer_Unknown, so that
    // the requester is never left waiting and may offer the file again.
    virtual boost::any assist(std::uint64_t size, chunk_provider_t& provider,
                              std::function<void(verdict_t)> completion) = 0;
    // Ends the scan without a verdict; does nothing for a scan already over.
    virtual void cancel(boost::any& handle) = 0;

  protected:
    // Never deleted through this interface.
    ~delegate_t() = default;
  };

  explicit assistant_t(delegate_t& delegate);
  ~assistant_t() override;

  boost::any assist(const std::string& sha1, std::uint64_t size, chunk_provider_t& provider,
                    clients_t::completion_t completion) override;
  void cancel(boost::any& handle) override;

private:
  delegate_t& delegate_;
};

}  // namespace vx::channel::file
