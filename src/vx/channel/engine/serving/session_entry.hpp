#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/any.hpp>

#include "io/callback_wrapper.hpp"
#include "remote_engine/callbacks.hpp"
#include "remote_engine/scan_info_handler.hpp"
#include "remote_engine/session_guard.hpp"
#include "remote_engine.pb.h"

namespace vx::channel::engine {

class client_t;

// One engine session that a peer started, run on the local engine. To the
// local engine it is the session's callbacks object, declaring exactly the
// peer's callback set: every callback goes to the peer, and its continuation
// waits here until the peer's result arrives. Callbacks are answered
// innermost first, so a result always belongs to the continuation at the
// back.
class session_entry_t : public remote_engine::callbacks_t,
                        public util::callback_wrapper_t,
                        public remote_engine::scan_info_handler_t {
public:
  // Opens the local session; what open_session throws passes on.
  session_entry_t(std::uint32_t session_id, client_t& client, const zt::Environment& environment,
                  zt::SupportedCallbacks supported, std::optional<std::int32_t> priority);
  // Drops the waiting continuations uncalled, then closes the local session.
  ~session_entry_t() override;

  session_entry_t(const session_entry_t&) = delete;
  session_entry_t& operator=(const session_entry_t&) = delete;

  remote_engine::engine_t::session_t session() const { return guard_.session(); }
  // The id under which the peer started the session; every message for it
  // carries this one, whatever id the local engine gave it.
  std::uint32_t peer_id() const { return session_id_; }
  std::size_t waiting() const { return continuations_.size(); }

  // Hands the peer's result to the innermost waiting continuation. Throws
  // "Unexpected callback result" when none waits, a call the peer made
  // inside it has not ended, or its shape does not fit,
  // "Unknown callback result: " and the result's text for a member that
  // answers no callback.
  void deliver(const zt::CallbackResult& result);

  // A sparse-file call of this session reads `copy`, the file of the peer's
  // aux session `aux_id`, from its start until its completion. Calls nest,
  // so the innermost call's copy is the one entered last.
  void enter_sparse_call(const std::string& aux_id, std::weak_ptr<const bool> copy);
  void leave_sparse_call();

  // The local engine asked for these, and only these.
  zt::SupportedCallbacks supported_callbacks() override;

  void on_scan_info(zt::ScanFileInfo info) override;

  void create_file(const std::string& file, status_answer_t answer) override;
  void open_file(const std::string& file, std::uint32_t mode, status_answer_t answer) override;
  void close_file(std::uint32_t file, status_answer_t answer) override;
  void read_file(std::uint32_t file, std::uint32_t size, bytes_answer_t answer) override;
  void write_file(std::uint32_t file, const std::string& buf, status_answer_t answer) override;
  void seek_to_start(std::uint32_t file, status_answer_t answer) override;
  void seek_to_end(std::uint32_t file, status_answer_t answer) override;
  void seek_from_start(std::uint32_t file, std::int32_t offset, status_answer_t answer) override;
  void seek_from_curr(std::uint32_t file, std::int32_t offset, status_answer_t answer) override;
  void seek_from_end(std::uint32_t file, std::int32_t offset, status_answer_t answer) override;
  void get_file_size(std::uint32_t file, status_answer_t answer) override;
  void rename_file(const std::string& src_file, const std::string& dest_file, status_answer_t answer) override;
  void set_file_size(std::uint32_t file, std::uint32_t size, status_answer_t answer) override;
  void delete_file(const std::string& file, status_answer_t answer) override;
  void get_file_date_time(std::uint32_t file, two_numbers_answer_t answer) override;
  void set_file_date_time(std::uint32_t file, std::uint32_t date, std::uint32_t time, status_answer_t answer) override;
  void get_file_attrib(const std::string& file, status_answer_t answer) override;
  void set_file_attrib(const std::string& file, std::uint32_t attr, status_answer_t answer) override;
  void verify_sect(std::uint32_t drive_id, std::uint32_t head, std::uint32_t cylinder, std::uint32_t sector, std::uint32_t number, status_answer_t answer) override;
  void read_sect(std::uint32_t drive_id, std::uint32_t head, std::uint32_t cylinder, std::uint32_t sector, std::uint32_t number, bytes_answer_t answer) override;
  void write_sect(std::uint32_t drive_id, std::uint32_t head, std::uint32_t cylinder, std::uint32_t sector, std::uint32_t number, const std::string& buf, status_answer_t answer) override;
  void get_disk_info(std::uint32_t drive_id, four_numbers_answer_t answer) override;
  void get_hdd_num(status_answer_t answer) override;
  void get_fdd_num(status_answer_t answer) override;
  void open_tmp_file(bytes_answer_t answer) override;
  void print_packer(const std::string& packer_name, std::uint32_t packer_type, status_answer_t answer) override;
  void print_virus(const std::string& name, std::uint32_t type, status_answer_t answer) override;
  void prompt_on(std::uint32_t prompt, status_answer_t answer) override;
  void open_win(const std::string& msg, status_answer_t answer) override;
  void close_win(status_answer_t answer) override;
  void mem_vir(const std::string& name, std::uint32_t offset, std::uint32_t segment, status_answer_t answer) override;
  void mem_grade(status_answer_t answer) override;
  void read_mem(std::uint32_t src, std::uint32_t size, std::uint32_t vm_number, bytes_answer_t answer) override;
  void write_mem(const std::string& data, std::uint32_t dest, std::uint32_t vm_number, status_answer_t answer) override;
  void get_ifs(std::uint32_t number, number_answer_t answer) override;
  void query_mem(std::uint32_t src_addr, std::uint32_t number, two_numbers_answer_t answer) override;
  void read_proc_mem(std::uint32_t src, std::uint32_t size, std::uint32_t proc_number, bytes_answer_t answer) override;
  void write_proc_mem(std::uint32_t dest, const std::string& data, std::uint32_t proc_number, status_answer_t answer) override;
  void query_proc_mem(std::uint32_t src_addr, std::uint32_t proc, two_numbers_answer_t answer) override;
  void init_proc(status_answer_t answer) override;
  void close_proc(status_answer_t answer) override;
  void get_proc_name(std::uint32_t proc, bytes_answer_t answer) override;
  void print_proc_name(const std::string& name, status_answer_t answer) override;
  void end_proc_name(const std::string& name, status_answer_t answer) override;
  void terminate_proc(std::uint32_t process, status_answer_t answer) override;
  void get_addr(const std::string& module, const std::string& func, status_answer_t answer) override;
  void get_mod_base(std::uint32_t process, status_answer_t answer) override;
  void get_sys_base(status_answer_t answer) override;
  void clean_registry(const std::string& proc_name, std::uint32_t type, status_answer_t answer) override;
  void read_sect_lba(std::uint32_t drive_id, std::uint32_t sector, std::uint32_t number, bytes_answer_t answer) override;
  void write_sect_lba(std::uint32_t drive_id, std::uint32_t sector, std::uint32_t number, const std::string& data, status_answer_t answer) override;
  void call_ztshield(std::uint32_t command, const std::string& data, bytes_answer_t answer) override;
  void call_ztshieldex(std::uint32_t command, const std::string& data, std::uint32_t size, bytes_answer_t answer) override;
  void print_str(const std::string& str, status_answer_t answer) override;
  void region_fault(const regions_t& missed_region, regions_answer_t answer) override;
  void region_update(std::uint64_t offset, const std::string& buf, status_answer_t answer) override;

private:
  template <class Answer>
  void forward(zt::Callback callback, Answer answer);
  // The answer to a region fault of the innermost sparse-file call, which
  // holds only while that call's copy is there.
  regions_answer_t while_copy_held(regions_answer_t answer);

  // Kept for the length of the call: the log text of the id's first bytes,
  // rather than an id as long as the peer chose.
  struct sparse_read_t {
    std::string aux_id_text;
    std::weak_ptr<const bool> copy;
  };

  std::uint32_t session_id_;
  client_t& client_;
  zt::SupportedCallbacks supported_;
  remote_engine::session_guard_t guard_;
  std::deque<boost::any> continuations_;
  std::vector<sparse_read_t> sparse_reads_;
};

}  // namespace vx::channel::engine
