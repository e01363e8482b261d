#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <google/protobuf/repeated_field.h>

#include "remote_engine.pb.h"

namespace vx::remote_engine {

// How the opener of an engine session serves the engine's callbacks: one
// operation per Callback member, named after it, taking the member's fields
// in field order and then its continuation. The operation answers by calling
// the continuation once, at once or later; the first argument is the return
// value, the others fill the answer member. A continuation called after its
// session ended or was closed does nothing. An operation that is not
// overridden drops its continuation, and its session waits.
//
// Byte arguments point into the received message: an operation that answers
// later copies what it needs.
class callbacks_t {
public:
  // The six shapes of an answer, after the return value.
  using status_answer_t = std::function<void(std::uint32_t)>;
  using bytes_answer_t = std::function<void(std::uint32_t, std::string)>;
  using number_answer_t = std::function<void(std::uint32_t, std::uint32_t)>;
  using two_numbers_answer_t = std::function<void(std::uint32_t, std::uint32_t, std::uint32_t)>;
  using four_numbers_answer_t =
      std::function<void(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t)>;
  using regions_t = google::protobuf::RepeatedPtrField<zt::Region>;
  using regions_answer_t = std::function<void(std::uint32_t, const regions_t&)>;

  virtual ~callbacks_t();

  // Asked once, when the session opens; the session serves only these kinds.
  virtual zt::SupportedCallbacks supported_callbacks() = 0;
  // Told just before a scan call is sent: the path of scan_file, else null.
  virtual void on_call(const std::string* path);

  virtual void create_file(const std::string& file, status_answer_t answer);
  virtual void open_file(const std::string& file, std::uint32_t mode, status_answer_t answer);
  virtual void close_file(std::uint32_t file, status_answer_t answer);
  virtual void read_file(std::uint32_t file, std::uint32_t size, bytes_answer_t answer);
  virtual void write_file(std::uint32_t file, const std::string& buf, status_answer_t answer);
  virtual void seek_to_start(std::uint32_t file, status_answer_t answer);
  virtual void seek_to_end(std::uint32_t file, status_answer_t answer);
  virtual void seek_from_start(std::uint32_t file, std::int32_t offset, status_answer_t answer);
  virtual void seek_from_curr(std::uint32_t file, std::int32_t offset, status_answer_t answer);
  virtual void seek_from_end(std::uint32_t file, std::int32_t offset, status_answer_t answer);
  virtual void get_file_size(std::uint32_t file, status_answer_t answer);
  virtual void rename_file(const std::string& src_file, const std::string& dest_file, status_answer_t answer);
  virtual void set_file_size(std::uint32_t file, std::uint32_t size, status_answer_t answer);
  virtual void delete_file(const std::string& file, status_answer_t answer);
  virtual void get_file_date_time(std::uint32_t file, two_numbers_answer_t answer);
  virtual void set_file_date_time(std::uint32_t file, std::uint32_t date, std::uint32_t time, status_answer_t answer);
  virtual void get_file_attrib(const std::string& file, status_answer_t answer);
  virtual void set_file_attrib(const std::string& file, std::uint32_t attr, status_answer_t answer);
  virtual void verify_sect(std::uint32_t drive_id, std::uint32_t head, std::uint32_t cylinder, std::uint32_t sector,
                           std::uint32_t number, status_answer_t answer);
  virtual void read_sect(std::uint32_t drive_id, std::uint32_t head, std::uint32_t cylinder, std::uint32_t sector,
                         std::uint32_t number, bytes_answer_t answer);
  virtual void write_sect(std::uint32_t drive_id, std::uint32_t head, std::uint32_t cylinder, std::uint32_t sector,
                          std::uint32_t number, const std::string& buf, status_answer_t answer);
  virtual void get_disk_info(std::uint32_t drive_id, four_numbers_answer_t answer);
  virtual void get_hdd_num(status_answer_t answer);
  virtual void get_fdd_num(status_answer_t answer);
  virtual void open_tmp_file(bytes_answer_t answer);
  virtual void print_packer(const std::string& packer_name, std::uint32_t packer_type, status_answer_t answer);
  virtual void print_virus(const std::string& name, std::uint32_t type, status_answer_t answer);
  virtual void prompt_on(std::uint32_t prompt, status_answer_t answer);
  virtual void open_win(const std::string& msg, status_answer_t answer);
  virtual void close_win(status_answer_t answer);
  virtual void mem_vir(const std::string& name, std::uint32_t offset, std::uint32_t segment, status_answer_t answer);
  virtual void mem_grade(status_answer_t answer);
  virtual void read_mem(std::uint32_t src, std::uint32_t size, std::uint32_t vm_number, bytes_answer_t answer);
  virtual void write_mem(const std::string& data, std::uint32_t dest, std::uint32_t vm_number, status_answer_t answer);
  virtual void get_ifs(std::uint32_t number, number_answer_t answer);
  virtual void query_mem(std::uint32_t src_addr, std::uint32_t number, two_numbers_answer_t answer);
  virtual void read_proc_mem(std::uint32_t src, std::uint32_t size, std::uint32_t proc_number, bytes_answer_t answer);
  virtual void write_proc_mem(std::uint32_t dest, const std::string& data, std::uint32_t proc_number,
                              status_answer_t answer);
  virtual void query_proc_mem(std::uint32_t src_addr, std::uint32_t proc, two_numbers_answer_t answer);
  virtual void init_proc(status_answer_t answer);
  virtual void close_proc(status_answer_t answer);
  virtual void get_proc_name(std::uint32_t proc, bytes_answer_t answer);
  // An absent name arrives empty, as do the absent data of the two commands.
  virtual void print_proc_name(const std::string& name, status_answer_t answer);
  virtual void end_proc_name(const std::string& name, status_answer_t answer);
  virtual void terminate_proc(std::uint32_t process, status_answer_t answer);
  virtual void get_addr(const std::string& module, const std::string& func, status_answer_t answer);
  virtual void get_mod_base(std::uint32_t process, status_answer_t answer);
  virtual void get_sys_base(status_answer_t answer);
  virtual void clean_registry(const std::string& proc_name, std::uint32_t type, status_answer_t answer);
  virtual void read_sect_lba(std::uint32_t drive_id, std::uint32_t sector, std::uint32_t number, bytes_answer_t answer);
  virtual void write_sect_lba(std::uint32_t drive_id, std::uint32_t sector, std::uint32_t number,
                              const std::string& data, status_answer_t answer);
  virtual void call_ztshield(std::uint32_t command, const std::string& data, bytes_answer_t answer);
  virtual void call_ztshieldex(std::uint32_t command, const std::string& data, std::uint32_t size, bytes_answer_t answer);
  virtual void print_str(const std::string& str, status_answer_t answer);
  virtual void region_fault(const regions_t& missed_region, regions_answer_t answer);
  virtual void region_update(std::uint64_t offset, const std::string& buf, status_answer_t answer);
};

}  // namespace vx::remote_engine
