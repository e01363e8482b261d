#pragma once

#include <cstdint>
#include <set>

namespace zt::ssh::util {

class local_id_allocator_t;

// One local channel id held for as long as the handle lives; destroying the
// handle gives the id back to its allocator.
class local_id_t {
public:
  local_id_t() noexcept = default;
  local_id_t(local_id_allocator_t* allocator, std::int32_t id) noexcept : allocator_(allocator), id_(id) {}
  local_id_t(local_id_t&& other) noexcept;
  local_id_t& operator=(local_id_t&& other) noexcept;
  local_id_t(const local_id_t&) = delete;
  local_id_t& operator=(const local_id_t&) = delete;
  ~local_id_t();

  bool valid() const noexcept { return id_ >= 0; }
  // Meaningful only while valid.
  std::uint32_t value() const noexcept { return static_cast<std::uint32_t>(id_); }

private:
  void reset() noexcept;

  local_id_allocator_t* allocator_ = nullptr;
  std::int32_t id_ = -1;
};

// Hands out local channel ids, freed ones first and the smallest of them
// first, so that ids stay small and, once every channel is gone, the
// allocator is back at its start.
class local_id_allocator_t {
public:
  // Every id a handle can hold.
  static constexpr std::uint32_t default_limit = 0x80000000u;

  // Ids are taken from 0 up to limit - 1.
  explicit local_id_allocator_t(std::uint32_t limit = default_limit) noexcept { set_limit(limit); }
  local_id_allocator_t(const local_id_allocator_t&) = delete;
  local_id_allocator_t& operator=(const local_id_allocator_t&) = delete;

  // An invalid handle when every id below the limit is in use.
  local_id_t allocate();
  // Called by the handle that held the id.
  void release(std::uint32_t id);

  // Ids already handed out stay valid; no new id reaches the limit.
  void set_limit(std::uint32_t limit) noexcept { limit_ = limit > default_limit ? default_limit : limit; }

  std::uint32_t next_id() const noexcept { return next_; }
  const std::set<std::uint32_t>& freed() const noexcept { return freed_; }

private:
  std::uint32_t limit_ = default_limit;
  std::uint32_t next_ = 0;
  std::set<std::uint32_t> freed_;
};

}  // namespace zt::ssh::util
