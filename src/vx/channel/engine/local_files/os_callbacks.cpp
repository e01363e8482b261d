/*
 * Serves a remote engine's file requests during one scan, using POSIX calls on descriptors and a
 * file list that decides which names may be reached. A descriptor goes out through one hand-over
 * step, which enters it in a set and counts it in the quota, and later requests must name a member
 * of that set. Writes and size changes are checked against byte limits before they happen and
 * measured on disk afterwards. A new call and the destructor both begin by closing what the engine
 * left open.
 */
#include "vx/channel/engine/local_files/os_callbacks.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>

#include "cf/log_sink.hpp"
#include "vx/channel/engine/callback_answer.hpp"
#include "vx/channel/engine/local_files/temp_file_names.hpp"

namespace vx::channel::engine::os {

namespace {

// Reads up to `want` bytes, fewer at the end of the file or when a
// non-blocking descriptor has nothing more for now. The buffer grows with
// what actually arrives: a regular file is asked how much it still holds, so
// a peer's size field never decides an allocation by itself.
std::optional<std::string> read_up_to(int fd, std::uint32_t want) {
  // Stays 0 for pipes and when the status or position can't be read; the loop below then reads in
  // chunks and grows the buffer as bytes arrive.
  std::size_t expected = 0;
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    const off_t pos = ::lseek(fd, 0, SEEK_CUR);
    // With `want` 1000, a size of 300 and a position of 100, 200 bytes are expected. A position at
    // or past the end leaves 0, which also keeps the subtraction from going negative.
    if (pos >= 0 && status.st_size > pos)
      expected = static_cast<std::size_t>(std::min<std::uint64_t>(want, static_cast<std::uint64_t>(status.st_size - pos)));
  }
  std::string buf(expected, '\0');
  std::size_t got = 0;
  // Once the expected bytes are in, `got` equals the buffer's size and the chunk branch takes
  // over, so a file that grew meanwhile is still read up to `want`. In the example above, the next
  // read normally returns 0 and ends the loop at 200.
  while (got < want) {
    ssize_t n;
    if (got < buf.size()) {
      n = ::read(fd, buf.data() + got, buf.size() - got);
    } else {
      char chunk[65536];
      n = ::read(fd, chunk, std::min<std::size_t>(sizeof chunk, want - got));
      if (n > 0) buf.append(chunk, static_cast<std::size_t>(n));
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      // Nothing more for now is not a failure: what has arrived so far is returned, possibly an
      // empty string.
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A file that shrank during the read leaves unused zero bytes at the end, which must not reach
  // the engine as content.
  buf.resize(got);
  return buf;
}

[[noreturn]] void throw_act_error(int code, const char* what) {
  throw boost::system::system_error(boost::system::error_code(code, boost::system::system_category()), what);
}

}  // namespace

// A 100 MiB file gives 64 + 200 = 264 MiB. The inner minimum caps the size before doubling, so a
// huge value can't overflow; the outer one then holds the sum to 2 GiB.
std::uint64_t scan_temp_allowance(std::uint64_t scanned_size) {
  return std::min(scan_temp_bytes_allowance + std::min(scanned_size, max_scan_temp_bytes) * 2, max_scan_temp_bytes);
}

// `quota_` refers to the object `own_quota_` owns, so `own_quota_` must stay declared before it in
// the class: members are initialised in declaration order.
callbacks_t::callbacks_t(std::string temp_dir, bool prompt_answer)
    : own_quota_(std::make_unique<scan_quota_t>()),
      quota_(*own_quota_),
      temp_dir_(std::move(temp_dir)),
      prompt_answer_(prompt_answer),
      files_(prompt_answer) {}

callbacks_t::callbacks_t(std::string temp_dir, bool prompt_answer, scan_quota_t& quota)
    : quota_(quota), temp_dir_(std::move(temp_dir)), prompt_answer_(prompt_answer), files_(prompt_answer) {}

// Descriptors are closed before the temporary files are removed, and only then does the quota get
// back the scan's whole byte total.
callbacks_t::~callbacks_t() {
  close_abandoned();
  files_.remove_temps();
  quota_.account(temp_bytes_total_, 0);
}

void callbacks_t::set_scanned_file(const std::string& path, const file_t& file) {
  struct stat status {};
  if (!status_of(file.native_handle(), status)) return files_.set_scanned({}, std::nullopt);
  const auto identity = identity_of(status);
  const auto size = static_cast<std::uint64_t>(status.st_size);
  // The folder that holds the file now is the one its name means for the
  // whole scan, whatever takes the folder's name later.
  const auto split = split_path(path);
  // The name is kept only if, looked up inside the opened folder, it is no symbolic link and has
  // the identity of the open file. Any failed check falls through to the registration without a
  // path.
  if (split) {
    descriptor_t folder = open_folder(split->folder);
    struct stat folder_status {}, named {};
    if (folder && status_of(folder.get(), folder_status) && status_in(folder.get(), split->name, named) &&
        !S_ISLNK(named.st_mode) && identity_of(named) == identity)
      return files_.set_scanned(path, identity, size, identity_of(folder_status));
  }
  // Its name no longer names it: the engine reaches it by descriptor only.
  files_.set_scanned({}, identity, size);
}

void callbacks_t::remove_scanned() {
  if (const int error = files_.remove_scanned(); error != 0) throw_act_error(error, "unlinkat");
}

void callbacks_t::rename_scanned(const std::string& new_path) {
  if (const int error = files_.rename_scanned(new_path); error != 0) throw_act_error(error, "renameat");
}

zt::SupportedCallbacks callbacks_t::supported_callbacks() {
  zt::SupportedCallbacks supported;
  supported.set_create_file(true);
  supported.set_open_file(true);
  supported.set_close_file(true);
  supported.set_read_file(true);
  supported.set_write_file(true);
  supported.set_seek_to_start(true);
  supported.set_seek_to_end(true);
  supported.set_seek_from_start(true);
  supported.set_seek_from_curr(true);
  supported.set_seek_from_end(true);
  supported.set_get_file_size(true);
  supported.set_rename_file(true);
  supported.set_set_file_size(true);
  supported.set_delete_file(true);
  supported.set_get_file_attrib(true);
  supported.set_open_tmp_file(true);
  supported.set_prompt_on(true);
  return supported;
}

// Leftover descriptors are closed even when the call brings no path. With a path, the change mark
// is cleared too, since it spoke of the previous file.
void callbacks_t::on_call(const std::string* path) {
  close_abandoned();
  if (!path) return;
  files_.set_scanned(*path, std::nullopt);
  scanned_changed_ = false;
}

void callbacks_t::close_abandoned() {
  for (const std::int32_t fd : descriptors_) {
    if (util::log_enabled(util::log_info)) util::log_sink(util::log_info, "Closing abandoned file descriptor: " + std::to_string(fd));
    ::close(fd);
  }
  // The count is returned before the set is cleared, as its size is the number of descriptors
  // held.
  quota_.release(descriptors_.size());
  descriptors_.clear();
}

// The failure value 0xFFFFFFFF turns into -1 here, which is never in the set, so an engine that
// passes a failed handle back is refused.
int callbacks_t::ours(std::uint32_t file) const {
  const auto fd = static_cast<std::int32_t>(file);
  return descriptors_.count(fd) != 0 ? fd : -1;
}

// Only a refusal by the shared quota is noted there; reaching this scan's own limit of 64 is not.
bool callbacks_t::may_open() {
  if (descriptors_.size() >= max_scan_descriptors) return false;
  if (quota_.may_open(quota_.descriptor_limit())) return true;
  quota_.note_descriptors_met();
  return false;
}

std::uint32_t callbacks_t::hand_over(scan_files_t::opened_t opened) {
  if (!may_open()) return callback_failed;
  // Only known once opened: a number this high belongs to the reserve.
  if (!quota_.may_hold(opened.descriptor.get(), quota_.descriptor_limit())) {
    quota_.note_descriptors_met();
    return callback_failed;
  }
  if (S_ISREG(opened.status.st_mode) && !make_blocking(opened.descriptor.get())) return callback_failed;
  // Ownership passes from `opened` to the set only after the last check. Each insertion is paired
  // with a `hold()`, and each removal must be paired with a `release()`, or the quota's count
  // drifts.
  const int fd = opened.descriptor.release();
  descriptors_.insert(fd);
  quota_.hold();
  return static_cast<std::uint32_t>(fd);
}

// Permission to open is asked before the name is touched, so a scan at its limit creates nothing;
// `hand_over` asks again.
void callbacks_t::create_file(const std::string& file, status_answer_t answer) {
  if (!may_open()) return answer(callback_failed);
  auto opened = files_.create(file);
  if (!opened) return answer(callback_failed);
  // Copied before `opened` is moved away. It holds the size before truncation, which tells below
  // whether emptying the file changed it.
  const struct stat status = opened->status;
  const std::uint32_t handle = hand_over(std::move(*opened));
  if (handle == callback_failed) return answer(callback_failed);
  // Emptied only once handed over: a refused descriptor leaves the file as it was.
  const int fd = static_cast<int>(handle);
  // The engine never learns of this handle, so the hand-over is undone here: set entry, quota
  // count and descriptor.
  if (::ftruncate(fd, 0) != 0) {
    descriptors_.erase(fd);
    quota_.release();
    ::close(fd);
    return answer(callback_failed);
  }
  note_change(status, status.st_size != 0);
  account(fd);
  answer(handle);
}

void callbacks_t::open_file(const std::string& file, std::uint32_t mode, status_answer_t answer) {
  static constexpr int access[] = {O_RDONLY, O_WRONLY, O_RDWR};
  // The mode is checked before it indexes `access`: 0 reads, 1 writes, 2 does both, and anything
  // higher is refused.
  if (mode > 2 || !may_open()) return answer(callback_failed);
  auto opened = files_.open(file, access[mode]);
  // Read-only and write-only openings are for files, not pipes.
  if (!opened || (mode < 2 && S_ISFIFO(opened->status.st_mode))) return answer(callback_failed);
  answer(hand_over(std::move(*opened)));
}

void callbacks_t::close_file(std::uint32_t file, status_answer_t answer) {
  const int fd = ours(file);
  if (fd < 0) return answer(callback_failed);
  // Forgotten before closing, whatever `close` returns: Linux frees the number even on most
  // errors, and it may soon stand for another file.
  descriptors_.erase(fd);
  quota_.release();
  answer(::close(fd) == 0 ? 0 : callback_failed);
}

void callbacks_t::read_file(std::uint32_t file, std::uint32_t size, bytes_answer_t answer) {
  const int fd = ours(file);
  if (fd < 0) return answer(callback_failed, {});
  if (size == 0) return answer(0, {});
  auto buf = read_up_to(fd, size);
  if (!buf) return answer(callback_failed, {});
  // Taken before the move, because the order in which call arguments are evaluated is not fixed.
  const auto count = static_cast<std::uint32_t>(buf->size());
  answer(count, std::move(*buf));
}

// The two kinds of file use different arguments: the scanned file is judged by `end` alone, a
// temporary file by `written` alone.
bool callbacks_t::may_change(const struct stat& status, std::uint64_t end, std::uint64_t written) {
  if (files_.is_scanned(identity_of(status))) {
    const auto limit = files_.size_limit();
    return files_.writable() && (!limit || end <= *limit);
  }
  // A temporary file: whatever is written may take blocks, also in a hole.
  const std::uint64_t allowance = scan_temp_allowance(files_.size_limit().value_or(0));
  // The first comparison keeps the unsigned subtraction from wrapping. With 264 MiB allowed and
  // 260 MiB in use, a write of 8 MiB exceeds the 4 MiB left and is refused.
  if (temp_bytes_total_ > allowance || written > allowance - temp_bytes_total_) return false;
  return quota_.may_grow(written, temp_dir_);
}

void callbacks_t::account(int fd) {
  struct stat status {};
  if (!status_of(fd, status)) return;
  const auto identity = identity_of(status);
  if (files_.is_scanned(identity)) return;
  // A file seen for the first time starts at 0. The reference lets the last line store the new
  // figure for the next comparison.
  auto& held = temp_bytes_[{identity.device, identity.inode}];
  // `st_blocks` counts units of 512 bytes whatever the file system's block size, so 40 blocks are
  // 20480 bytes. If the file held 8192 before, the total rises by 12288; a file that shrank lowers
  // it.
  const auto now = static_cast<std::uint64_t>(status.st_blocks) * 512;
  quota_.account(held, now);
  temp_bytes_total_ = temp_bytes_total_ - held + now;
  held = now;
}

void callbacks_t::note_change(const struct stat& status, bool changed) {
  if (changed && files_.is_scanned(identity_of(status))) scanned_changed_ = true;
}

// The comparison with the present content must come before the write, since afterwards the bytes
// would match. It is skipped once the scanned file is known to have changed.
void callbacks_t::write_file(std::uint32_t file, const std::string& buf, status_answer_t answer) {
  const int fd = ours(file);
  struct stat status {};
  if (fd < 0 || !status_of(fd, status)) return answer(callback_failed);
  // A pipe has no position and grows nothing.
  const off_t pos = ::lseek(fd, 0, SEEK_CUR);
  // A write into a hole takes every block it touches.
  if (pos < 0 ? errno != ESPIPE
              : !may_change(status, static_cast<std::uint64_t>(pos) + buf.size(),
                            bytes_touched(static_cast<std::uint64_t>(pos), buf.size(),
                                          static_cast<std::uint64_t>(status.st_blksize))))
    return answer(callback_failed);
  // Bytes written over the same bytes change nothing a report could claim.
  const bool changes = pos >= 0 && !buf.empty() && files_.is_scanned(identity_of(status)) && !scanned_changed() &&
                       !holds_bytes(fd, static_cast<std::uint64_t>(pos), buf);
  // A write that stops midway is answered as failed, yet the bytes already written stay in the
  // file. That is why the change is noted for any `done` above 0 and the blocks are counted even
  // then.
  std::size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::write(fd, buf.data() + done, buf.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  note_change(status, changes && done > 0);
  if (pos >= 0) account(fd);
  answer(done == buf.size() ? static_cast<std::uint32_t>(done) : callback_failed);
}

void callbacks_t::seek(std::uint32_t file, std::int64_t offset, int whence, status_answer_t& answer) {
  const int fd = ours(file);
  if (fd < 0) return answer(callback_failed);
  const off_t pos = ::lseek(fd, static_cast<off_t>(offset), whence);
  answer(pos < 0 ? callback_failed : static_cast<std::uint32_t>(pos));
}

void callbacks_t::seek_to_start(std::uint32_t file, status_answer_t answer) { seek(file, 0, SEEK_SET, answer); }

void callbacks_t::seek_to_end(std::uint32_t file, status_answer_t answer) { seek(file, 0, SEEK_END, answer); }

void callbacks_t::seek_from_start(std::uint32_t file, std::int32_t offset, status_answer_t answer) {
  if (offset < 0) return answer(callback_failed);
  seek(file, offset, SEEK_SET, answer);
}

// Negative offsets move back: from position 100, -30 leads to 70, while -200 makes `lseek` fail
// and leaves the position at 100.
void callbacks_t::seek_from_curr(std::uint32_t file, std::int32_t offset, status_answer_t answer) {
  seek(file, offset, SEEK_CUR, answer);
}

void callbacks_t::seek_from_end(std::uint32_t file, std::int32_t offset, status_answer_t answer) {
  seek(file, offset, SEEK_END, answer);
}

void callbacks_t::get_file_size(std::uint32_t file, status_answer_t answer) {
  const int fd = ours(file);
  struct stat status {};
  if (fd < 0 || !status_of(fd, status)) return answer(callback_failed);
  answer(static_cast<std::uint32_t>(status.st_size));
}

void callbacks_t::set_file_size(std::uint32_t file, std::uint32_t size, status_answer_t answer) {
  const int fd = ours(file);
  struct stat status {};
  if (fd < 0 || !status_of(fd, status)) return answer(callback_failed);
  const auto old_size = static_cast<std::uint64_t>(status.st_size);
  // Only growth counts as written: going from 1000 to 5000 bytes asks for 4000, shrinking asks for
  // 0.
  if (!may_change(status, size, size > old_size ? size - old_size : 0) ||
      ::ftruncate(fd, static_cast<off_t>(size)) != 0)
    return answer(callback_failed);
  note_change(status, size != old_size);
  account(fd);
  answer(0);
}

void callbacks_t::rename_file(const std::string& src_file, const std::string& dest_file, status_answer_t answer) {
  answer(files_.rename(src_file, dest_file) ? 0 : callback_failed);
}

void callbacks_t::delete_file(const std::string& file, status_answer_t answer) {
  answer(files_.remove(file) ? 0 : callback_failed);
}

void callbacks_t::get_file_attrib(const std::string& file, status_answer_t answer) {
  const auto mode = files_.mode_of(file);
  answer(mode ? static_cast<std::uint32_t>(*mode) : callback_failed);
}

void callbacks_t::open_tmp_file(bytes_answer_t answer) {
  // No folder: the daemon does not hold the configured one.
  if (temp_dir_.empty() || temp_files_made_ >= max_scan_temp_files || !may_open()) return answer(callback_failed, {});
  std::string path = temp_dir_ + "/" + temp_file_template(engine_temp_file_prefix);
  // `mkostemp` writes the name it chose into `path`, which the later unlink, the registration and
  // the answer all use.
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return answer(callback_failed, {});
  // Counted as soon as the file exists and never lowered, so deleting temporary files does not
  // earn the scan new ones.
  ++temp_files_made_;
  scan_files_t::opened_t opened{descriptor_t(fd), {}};
  if (!status_of(fd, opened.status)) {
    ::unlink(path.c_str());
    return answer(callback_failed, {});
  }
  const auto identity = identity_of(opened.status);
  const std::uint32_t handle = hand_over(std::move(opened));
  if (handle == callback_failed) {
    ::unlink(path.c_str());
    return answer(callback_failed, {});
  }
  // Until this point `files_` does not know the file, so the failure paths above unlink it
  // themselves; from here on `remove_temps` can find it.
  files_.add_temp(path, identity);
  answer(handle, std::move(path));
}

void callbacks_t::prompt_on(std::uint32_t prompt, status_answer_t answer) {
  // Prompt 0 gets the configured answer, 2 to 6 get 1, and 1 or anything above 6 gets 0.
  if (prompt == 0) return answer(prompt_answer_ ? 1 : 0);
  answer(prompt >= 2 && prompt <= 6 ? 1 : 0);
}

}  // namespace vx::channel::engine::os
