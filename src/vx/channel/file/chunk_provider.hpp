#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

namespace vx::channel::file {

// Where a check gets a file's bytes from: the requester that offered it.
class chunk_provider_t {
public:
  // Either no error and exactly the bytes asked for, or an error and nothing.
  using callback_t = std::function<void(std::exception_ptr error, std::string data)>;

  virtual ~chunk_provider_t();

  // The callback runs later, from the event loop, never inside this call; it
  // may never run at all when the file's interest ends first.
  virtual void get_chunk(std::uint64_t offset, std::uint64_t size, callback_t callback) = 0;

  // Who gives the bytes: files that wait for their turn take it party by
  // party, so that one with many files does not keep the others waiting
  // behind all of them. The provider alone unless it says otherwise.
  virtual const void* party() const { return this; }
};

}  // namespace vx::channel::file
