/*
 * Supplies do-nothing bodies for the callback operations, so an implementer overrides just those
 * its session serves. Each body takes its continuation by value and returns without calling it,
 * which destroys that copy and leaves the callback unanswered. The engine side refuses kinds
 * missing from supported_callbacks before any operation is called, so these bodies are reached
 * only for a kind that was declared but not overridden.
 */
#include "remote_engine/callbacks.hpp"

namespace vx::remote_engine {

// Defined out of line, which also gives the class's virtual table a single home in this file on
// platforms that emit it beside the first non-inline virtual method.
callbacks_t::~callbacks_t() = default;

// Unlike the operations below, this is a notice with no continuation, so an empty body is a
// complete implementation and nothing waits on it.
void callbacks_t::on_call(const std::string*) {}

// After such a body returns, engine_t still counts the callback as in flight, so the scan around
// it cannot finish until its session is ended or closed. Declare a kind only together with its
// override.
void callbacks_t::create_file(const std::string&, status_answer_t) {}
void callbacks_t::open_file(const std::string&, std::uint32_t, status_answer_t) {}
void callbacks_t::close_file(std::uint32_t, status_answer_t) {}
void callbacks_t::read_file(std::uint32_t, std::uint32_t, bytes_answer_t) {}
// The buffer belongs to the callback message, which on_callback_received destroys when it returns.
// An override that answers later must copy the bytes first.
void callbacks_t::write_file(std::uint32_t, const std::string&, status_answer_t) {}
void callbacks_t::seek_to_start(std::uint32_t, status_answer_t) {}
void callbacks_t::seek_to_end(std::uint32_t, status_answer_t) {}
void callbacks_t::seek_from_start(std::uint32_t, std::int32_t, status_answer_t) {}
void callbacks_t::seek_from_curr(std::uint32_t, std::int32_t, status_answer_t) {}
void callbacks_t::seek_from_end(std::uint32_t, std::int32_t, status_answer_t) {}
void callbacks_t::get_file_size(std::uint32_t, status_answer_t) {}
void callbacks_t::rename_file(const std::string&, const std::string&, status_answer_t) {}
void callbacks_t::set_file_size(std::uint32_t, std::uint32_t, status_answer_t) {}
void callbacks_t::delete_file(const std::string&, status_answer_t) {}
void callbacks_t::get_file_date_time(std::uint32_t, two_numbers_answer_t) {}
void callbacks_t::set_file_date_time(std::uint32_t, std::uint32_t, std::uint32_t, status_answer_t) {}
void callbacks_t::get_file_attrib(const std::string&, status_answer_t) {}
void callbacks_t::set_file_attrib(const std::string&, std::uint32_t, status_answer_t) {}
void callbacks_t::verify_sect(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, status_answer_t) {}
void callbacks_t::read_sect(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, bytes_answer_t) {}
void callbacks_t::write_sect(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, const std::string&, status_answer_t) {}
void callbacks_t::get_disk_info(std::uint32_t, four_numbers_answer_t) {}
void callbacks_t::get_hdd_num(status_answer_t) {}
void callbacks_t::get_fdd_num(status_answer_t) {}
void callbacks_t::open_tmp_file(bytes_answer_t) {}
void callbacks_t::print_packer(const std::string&, std::uint32_t, status_answer_t) {}
void callbacks_t::print_virus(const std::string&, std::uint32_t, status_answer_t) {}
void callbacks_t::prompt_on(std::uint32_t, status_answer_t) {}
void callbacks_t::open_win(const std::string&, status_answer_t) {}
void callbacks_t::close_win(status_answer_t) {}
void callbacks_t::mem_vir(const std::string&, std::uint32_t, std::uint32_t, status_answer_t) {}
void callbacks_t::mem_grade(status_answer_t) {}
void callbacks_t::read_mem(std::uint32_t, std::uint32_t, std::uint32_t, bytes_answer_t) {}
void callbacks_t::write_mem(const std::string&, std::uint32_t, std::uint32_t, status_answer_t) {}
void callbacks_t::get_ifs(std::uint32_t, number_answer_t) {}
void callbacks_t::query_mem(std::uint32_t, std::uint32_t, two_numbers_answer_t) {}
void callbacks_t::read_proc_mem(std::uint32_t, std::uint32_t, std::uint32_t, bytes_answer_t) {}
void callbacks_t::write_proc_mem(std::uint32_t, const std::string&, std::uint32_t, status_answer_t) {}
void callbacks_t::query_proc_mem(std::uint32_t, std::uint32_t, two_numbers_answer_t) {}
void callbacks_t::init_proc(status_answer_t) {}
void callbacks_t::close_proc(status_answer_t) {}
void callbacks_t::get_proc_name(std::uint32_t, bytes_answer_t) {}
void callbacks_t::print_proc_name(const std::string&, status_answer_t) {}
void callbacks_t::end_proc_name(const std::string&, status_answer_t) {}
void callbacks_t::terminate_proc(std::uint32_t, status_answer_t) {}
void callbacks_t::get_addr(const std::string&, const std::string&, status_answer_t) {}
void callbacks_t::get_mod_base(std::uint32_t, status_answer_t) {}
void callbacks_t::get_sys_base(status_answer_t) {}
void callbacks_t::clean_registry(const std::string&, std::uint32_t, status_answer_t) {}
void callbacks_t::read_sect_lba(std::uint32_t, std::uint32_t, std::uint32_t, bytes_answer_t) {}
void callbacks_t::write_sect_lba(std::uint32_t, std::uint32_t, std::uint32_t, const std::string&, status_answer_t) {}
void callbacks_t::call_ztshield(std::uint32_t, const std::string&, bytes_answer_t) {}
void callbacks_t::call_ztshieldex(std::uint32_t, const std::string&, std::uint32_t, bytes_answer_t) {}
void callbacks_t::print_str(const std::string&, status_answer_t) {}
// The region list is also part of the received message, so the same lifetime applies to it as to
// byte arguments.
void callbacks_t::region_fault(const regions_t&, regions_answer_t) {}
// The offset is 64 bits wide, unlike the signed 32-bit seek offsets above. An override must not
// narrow it: 4294967296 would become 0.
void callbacks_t::region_update(std::uint64_t, const std::string&, status_answer_t) {}

}  // namespace vx::remote_engine
