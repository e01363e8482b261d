#include "vx/channel/file/remote_scanner.hpp"

#include <cerrno>
#include <stdexcept>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "vx/channel/file/hash_file.hpp"

namespace vx::channel::file {

remote_scanner_t::scan_entry_t::scan_entry_t(boost::asio::io_context& io, std::unique_ptr<boost::filesystem::ifstream> file)
    : io_(io), file_(std::move(file))
{
}

remote_scanner_t::scan_entry_t::~scan_entry_t() = default;

void remote_scanner_t::scan_entry_t::get_chunk(std::uint64_t offset, std::uint64_t size, callback_t callback)
{
  std::exception_ptr error;
  std::string data;
  try {
    errno = 0;
    file_->clear();
    if (!file_->seekg(static_cast<std::streamoff>(offset))) throw_file_error("cannot seek file");
    data.resize(size);
    if (size > 0 && !file_->read(data.data(), static_cast<std::streamsize>(size))) throw_file_error("cannot read file");
  } catch (const std::runtime_error&) {
    error = std::current_exception();
    data.clear();
  }
  boost::asio::post(io_, [callback = std::move(callback), error, data = std::move(data)]() mutable {
    callback(error, std::move(data));
  });
}

remote_scanner_t::remote_scanner_t(boost::asio::io_context& io, uplink_t& uplink) : io_(io), uplink_(uplink) {}

remote_scanner_t::~remote_scanner_t() = default;

scan_handle_t remote_scanner_t::scan(const boost::filesystem::path& path, callback_t callback)
{
  std::string digest;
  std::uint64_t size = 0;
  auto file = std::make_unique<boost::filesystem::ifstream>();
  try {
    errno = 0;
    file->open(path, std::ios::in | std::ios::binary);
    if (!*file) throw_file_error("cannot open file");
    digest = hash_file(*file);
    if (!file->seekg(0, std::ios::end)) throw_file_error("cannot seek file");
    const auto end = file->tellg();
    if (end < 0) throw_file_error("cannot seek file");
    size = static_cast<std::uint64_t>(end);
  } catch (const std::runtime_error&) {
    fail_later(std::move(callback), std::current_exception());
    return {};
  }

  // A file whose content is already being checked is closed again: the
  // first scan's file serves every chunk.
  auto [entry, created] = entries_.try_emplace(digest, io_, std::move(file));
  auto& waiters = entry->second.waiters;
  const auto waiter = waiters.insert(waiters.end(), std::move(callback));
  if (created) {
    try {
      entry->second.uplink_handle = uplink_.assist(
          digest, size, &entry->second,
          [this, entry = entry](std::exception_ptr error, const verdict_t& verdict) { on_verdict(entry, error, verdict); });
    } catch (const std::exception&) {
      callback = std::move(*waiter);
      entries_.erase(entry);
      fail_later(std::move(callback), std::current_exception());
      return {};
    }
  }
  return {scan_handle_t::position_t{entry, waiter, &entry->second}};
}

void remote_scanner_t::cancel(const scan_handle_t& handle)
{
  if (!handle) return;
  // A scan whose verdict is being delivered: the uplink is done with its
  // file, and the map may hold a new entry for it. The walk holds the
  // waiters and may have called this one already; an empty one is skipped.
  for (auto& delivery : delivering_) {
    if (&delivery.mapped() == handle.position->scan_entry) {
      *handle.position->waiter = nullptr;
      return;
    }
  }
  const auto entry = handle.position->entry;
  entry->second.waiters.erase(handle.position->waiter);
  if (!entry->second.waiters.empty()) return;
  if (entry->second.uplink_handle) uplink_.cancel(*entry->second.uplink_handle);
  entries_.erase(entry);
}

void remote_scanner_t::on_verdict(entries_t::iterator entry, std::exception_ptr error, const verdict_t& verdict)
{
  // Out of the map before any callback runs: a callback may scan the same
  // file again, which starts afresh. The waiters stay in their list until the
  // walk is over, so that a callback may cancel any scan of this verdict (its
  // own, one called or one not called yet): that only empties the callback.
  // The file closes last.
  const auto delivery = delivering_.insert(delivering_.end(), entries_.extract(entry));
  for (auto& waiter : delivery->mapped().waiters) {
    if (waiter) std::exchange(waiter, nullptr)(error, verdict);
  }
  delivering_.erase(delivery);
}

void remote_scanner_t::fail_later(callback_t callback, std::exception_ptr error)
{
  boost::asio::post(io_, [callback = std::move(callback), error] { callback(error, verdict_t()); });
}

}  // namespace vx::channel::file
