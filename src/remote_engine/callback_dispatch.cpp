/*
 * Turns one callback message into one call on callbacks_t, and the values that call gives back
 * into a zt::CallbackResult for `answer`. dispatch_callback picks the method by the message's case
 * and unpacks the fields as arguments. The continuation it passes along builds the result when it
 * is called, which may be after dispatch_callback has returned. declares is a separate test that
 * dispatch_callback does not make, so a caller that cares whether a callback was declared must ask
 * first.
 */
#include "remote_engine/callback_dispatch.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include <google/protobuf/descriptor.h>

#include "text/printable.hpp"

namespace vx::remote_engine {
namespace {

using answer_t = std::function<void(zt::CallbackResult)>;

// A continuation of any shape: the values after the return value go to
// `fill`, which sets the answer member.
template <class Fill>
auto continuation(const answer_t& answer, Fill fill) {
  // Captures copies of `answer` and `fill`, so it stays usable after the caller's `answer` has
  // gone. Each call builds a new result and answers once; nothing here stops a second call from
  // answering again.
  return [answer, fill](std::uint32_t return_value, auto... values) {
    zt::CallbackResult result;
    // Runs whatever the return value is, so the answer member is present even when the call
    // reports a failure.
    fill(result, std::move(values)...);
    result.set_return_value(return_value);
    answer(std::move(result));
  };
}

// For callbacks that give back a return value and nothing else. The fill takes no further values,
// so passing any would not compile, and the result carries no answer member.
auto status(const answer_t& answer) {
  return continuation(answer, [](zt::CallbackResult&) {});
}

}  // namespace

// Uses `kind` as a field number of SupportedCallbacks and finds the flag by reflection, so a flag
// added to that message needs no change here. A number with no field gives false. The field must
// be a single bool, because GetBool treats any other type as a fatal error.
bool declares(const zt::SupportedCallbacks& supported, int kind) {
  const google::protobuf::FieldDescriptor* flag = zt::SupportedCallbacks::descriptor()->FindFieldByNumber(kind);
  return flag != nullptr && supported.GetReflection()->GetBool(supported, flag);
}

// Makes one call on `c` or throws. Each case returns after its call, so only a message with no
// case handled here reaches the throw at the end. On that throw, or if the method itself throws,
// nothing here calls `answer`; the caller has to deal with the exception. Nothing here keeps
// `callback` alive after the return either.
void dispatch_callback(callbacks_t& c, const zt::Callback& callback, const answer_t& answer) {
  using zt::CallbackResult;
  switch (callback.callback_case()) {
  case zt::Callback::kCreateFile:
    c.create_file(callback.create_file().file(), status(answer));
    return;
  case zt::Callback::kOpenFile: {
    const auto& m = callback.open_file();
    c.open_file(m.file(), m.mode(), status(answer));
    return;
  }
  case zt::Callback::kCloseFile:
    c.close_file(callback.close_file().file(), status(answer));
    return;
  case zt::Callback::kReadFile: {
    const auto& m = callback.read_file();
    // The buffer is moved at each step from the continuation to the result, so a long read is not
    // copied here. Called with 3 and "abc", the continuation answers with return value 3 and
    // read_file.buf "abc".
    c.read_file(m.file(), m.size(), continuation(answer, [](CallbackResult& r, std::string buf) {
                  r.mutable_read_file()->set_buf(std::move(buf));
                }));
    return;
  }
  case zt::Callback::kWriteFile: {
    const auto& m = callback.write_file();
    c.write_file(m.file(), m.buf(), status(answer));
    return;
  }
  case zt::Callback::kSeekToStart:
    c.seek_to_start(callback.seek_to_start().file(), status(answer));
    return;
  case zt::Callback::kSeekToEnd:
    c.seek_to_end(callback.seek_to_end().file(), status(answer));
    return;
  // This seek and the two after it pass the offset on as it was received; judging its range is
  // left to the method.
  case zt::Callback::kSeekFromStart: {
    const auto& m = callback.seek_from_start();
    c.seek_from_start(m.file(), m.offset(), status(answer));
    return;
  }
  case zt::Callback::kSeekFromCurr: {
    const auto& m = callback.seek_from_curr();
    c.seek_from_curr(m.file(), m.offset(), status(answer));
    return;
  }
  case zt::Callback::kSeekFromEnd: {
    const auto& m = callback.seek_from_end();
    c.seek_from_end(m.file(), m.offset(), status(answer));
    return;
  }
  // With status there is no answer member, so a size can travel only in the 32-bit return value:
  // 5000 comes back as return value 5000.
  case zt::Callback::kGetFileSize:
    c.get_file_size(callback.get_file_size().file(), status(answer));
    return;
  case zt::Callback::kRenameFile: {
    const auto& m = callback.rename_file();
    c.rename_file(m.src_file(), m.dest_file(), status(answer));
    return;
  }
  case zt::Callback::kSetFileSize: {
    const auto& m = callback.set_file_size();
    c.set_file_size(m.file(), m.size(), status(answer));
    return;
  }
  case zt::Callback::kDeleteFile:
    c.delete_file(callback.delete_file().file(), status(answer));
    return;
  case zt::Callback::kGetFileDateTime:
    // Date and time have the same type and are told apart only by position, so swapping them would
    // still compile.
    c.get_file_date_time(callback.get_file_date_time().file(),
                         continuation(answer, [](CallbackResult& r, std::uint32_t date, std::uint32_t time) {
                           auto* m = r.mutable_get_file_date_time();
                           m->set_date(date);
                           m->set_time(time);
                         }));
    return;
  case zt::Callback::kSetFileDateTime: {
    const auto& m = callback.set_file_date_time();
    c.set_file_date_time(m.file(), m.date(), m.time(), status(answer));
    return;
  }
  // As with the file size, the attributes have only the return value to come back in.
  case zt::Callback::kGetFileAttrib:
    c.get_file_attrib(callback.get_file_attrib().file(), status(answer));
    return;
  case zt::Callback::kSetFileAttrib: {
    const auto& m = callback.set_file_attrib();
    c.set_file_attrib(m.file(), m.attr(), status(answer));
    return;
  }
  case zt::Callback::kVerifySect: {
    const auto& m = callback.verify_sect();
    // Passed by position with the head before the cylinder, the order read_sect and write_sect use
    // as well.
    c.verify_sect(m.drive_id(), m.head(), m.cylinder(), m.sector(), m.number(), status(answer));
    return;
  }
  case zt::Callback::kReadSect: {
    const auto& m = callback.read_sect();
    c.read_sect(m.drive_id(), m.head(), m.cylinder(), m.sector(), m.number(),
                continuation(answer, [](CallbackResult& r, std::string buf) {
                  r.mutable_read_sect()->set_buf(std::move(buf));
                }));
    return;
  }
  case zt::Callback::kWriteSect: {
    const auto& m = callback.write_sect();
    c.write_sect(m.drive_id(), m.head(), m.cylinder(), m.sector(), m.number(), m.buf(), status(answer));
    return;
  }
  case zt::Callback::kGetDiskInfo:
    // Four values of one type follow the return value and are told apart by position. A call with
    // 0, 16, 100, 63, 512 gives return value 0, heads 16, cylinders 100, sectors 63 and
    // sector_size 512.
    c.get_disk_info(callback.get_disk_info().drive_id(),
                    continuation(answer, [](CallbackResult& r, std::uint32_t heads, std::uint32_t cylinders,
                                            std::uint32_t sectors, std::uint32_t sector_size) {
                      auto* m = r.mutable_get_disk_info();
                      m->set_heads(heads);
                      m->set_cylinders(cylinders);
                      m->set_sectors(sectors);
                      m->set_sector_size(sector_size);
                    }));
    return;
  // This kind and the next carry nothing that is read here: the case alone selects the method, and
  // the number comes back as the return value.
  case zt::Callback::kGetHddNum:
    c.get_hdd_num(status(answer));
    return;
  case zt::Callback::kGetFddNum:
    c.get_fdd_num(status(answer));
    return;
  case zt::Callback::kOpenTmpFile:
    // The request names no file; the method supplies one, and it goes back beside the return
    // value.
    c.open_tmp_file(continuation(answer, [](CallbackResult& r, std::string file) {
      r.mutable_open_tmp_file()->set_file(std::move(file));
    }));
    return;
  case zt::Callback::kPrintPacker: {
    const auto& m = callback.print_packer();
    c.print_packer(m.packer_name(), m.packer_type(), status(answer));
    return;
  }
  case zt::Callback::kPrintVirus: {
    const auto& m = callback.print_virus();
    c.print_virus(m.name(), m.type(), status(answer));
    return;
  }
  case zt::Callback::kPromptOn:
    c.prompt_on(callback.prompt_on().prompt(), status(answer));
    return;
  case zt::Callback::kOpenWin:
    c.open_win(callback.open_win().msg(), status(answer));
    return;
  case zt::Callback::kCloseWin:
    c.close_win(status(answer));
    return;
  case zt::Callback::kMemVir: {
    const auto& m = callback.mem_vir();
    c.mem_vir(m.name(), m.offset(), m.segment(), status(answer));
    return;
  }
  case zt::Callback::kMemGrade:
    c.mem_grade(status(answer));
    return;
  case zt::Callback::kReadMem: {
    const auto& m = callback.read_mem();
    c.read_mem(m.src(), m.size(), m.vm_number(), continuation(answer, [](CallbackResult& r, std::string data) {
                 r.mutable_read_mem()->set_data(std::move(data));
               }));
    return;
  }
  case zt::Callback::kWriteMem: {
    const auto& m = callback.write_mem();
    // The data goes before the destination here but after it in write_proc_mem, so one call cannot
    // be copied from the other.
    c.write_mem(m.data(), m.dest(), m.vm_number(), status(answer));
    return;
  }
  case zt::Callback::kGetIfs:
    // addr_name is a 32-bit number in spite of its name, and it travels beside the return value,
    // not in place of it.
    c.get_ifs(callback.get_ifs().number(), continuation(answer, [](CallbackResult& r, std::uint32_t addr_name) {
                r.mutable_get_ifs()->set_addr_name(addr_name);
              }));
    return;
  case zt::Callback::kQueryMem: {
    const auto& m = callback.query_mem();
    // Base address first, then length: a call with 1, 4096, 512 gives return value 1, base_address
    // 4096 and length 512.
    c.query_mem(m.src_addr(), m.number(),
                continuation(answer, [](CallbackResult& r, std::uint32_t base_address, std::uint32_t length) {
                  auto* q = r.mutable_query_mem();
                  q->set_base_address(base_address);
                  q->set_length(length);
                }));
    return;
  }
  case zt::Callback::kReadProcMem: {
    const auto& m = callback.read_proc_mem();
    // The data goes into a member of its own, not into read_mem, although both hold the same kind
    // of value.
    c.read_proc_mem(m.src(), m.size(), m.proc_number(),
                    continuation(answer, [](CallbackResult& r, std::string data) {
                      r.mutable_read_proc_mem()->set_data(std::move(data));
                    }));
    return;
  }
  case zt::Callback::kWriteProcMem: {
    const auto& m = callback.write_proc_mem();
    c.write_proc_mem(m.dest(), m.data(), m.proc_number(), status(answer));
    return;
  }
  case zt::Callback::kQueryProcMem: {
    const auto& m = callback.query_proc_mem();
    // Gives back the same pair as query_mem, but the fill must set query_proc_mem, since the
    // member tells which callback is being answered.
    c.query_proc_mem(m.src_addr(), m.proc(),
                     continuation(answer, [](CallbackResult& r, std::uint32_t base_address, std::uint32_t length) {
                       auto* q = r.mutable_query_proc_mem();
                       q->set_base_address(base_address);
                       q->set_length(length);
                     }));
    return;
  }
  case zt::Callback::kInitProc:
    c.init_proc(status(answer));
    return;
  case zt::Callback::kCloseProc:
    c.close_proc(status(answer));
    return;
  case zt::Callback::kGetProcName:
    // An empty name still sets the member, so the answer keeps its kind.
    c.get_proc_name(callback.get_proc_name().proc(), continuation(answer, [](CallbackResult& r, std::string name) {
                      r.mutable_get_proc_name()->set_name(std::move(name));
                    }));
    return;
  case zt::Callback::kPrintProcName:
    c.print_proc_name(callback.print_proc_name().name(), status(answer));
    return;
  case zt::Callback::kEndProcName:
    c.end_proc_name(callback.end_proc_name().name(), status(answer));
    return;
  case zt::Callback::kTerminateProc:
    c.terminate_proc(callback.terminate_proc().process(), status(answer));
    return;
  // The address can come back only in the return value, so it is limited to 32 bits; the same
  // holds for get_mod_base and get_sys_base.
  case zt::Callback::kGetAddr: {
    const auto& m = callback.get_addr();
    c.get_addr(m.module(), m.func(), status(answer));
    return;
  }
  case zt::Callback::kGetModBase:
    c.get_mod_base(callback.get_mod_base().process(), status(answer));
    return;
  case zt::Callback::kGetSysBase:
    c.get_sys_base(status(answer));
    return;
  case zt::Callback::kCleanRegistry: {
    const auto& m = callback.clean_registry();
    c.clean_registry(m.proc_name(), m.type(), status(answer));
    return;
  }
  case zt::Callback::kReadSectLba: {
    const auto& m = callback.read_sect_lba();
    // One sector number takes the place of read_sect's head, cylinder and sector, and the answer's
    // field is `data`, not `buf`.
    c.read_sect_lba(m.drive_id(), m.sector(), m.number(),
                    continuation(answer, [](CallbackResult& r, std::string data) {
                      r.mutable_read_sect_lba()->set_data(std::move(data));
                    }));
    return;
  }
  case zt::Callback::kWriteSectLba: {
    const auto& m = callback.write_sect_lba();
    c.write_sect_lba(m.drive_id(), m.sector(), m.number(), m.data(), status(answer));
    return;
  }
  case zt::Callback::kCallZtshield: {
    const auto& m = callback.call_ztshield();
    c.call_ztshield(m.command(), m.data(), continuation(answer, [](CallbackResult& r, std::string data) {
                      r.mutable_call_ztshield()->set_data(std::move(data));
                    }));
    return;
  }
  case zt::Callback::kCallZtshieldex: {
    const auto& m = callback.call_ztshieldex();
    // The size is a field of its own, not taken from the length of the data, and nothing here
    // compares the two.
    c.call_ztshieldex(m.command(), m.data(), m.size(), continuation(answer, [](CallbackResult& r, std::string data) {
                        r.mutable_call_ztshieldex()->set_data(std::move(data));
                      }));
    return;
  }
  case zt::Callback::kPrintStr:
    c.print_str(callback.print_str().str(), status(answer));
    return;
  case zt::Callback::kRegionFault:
    // The missed regions are a repeated field, so one fault can ask for several. The answer is a
    // list too, moved in whole; nothing here matches its entries to those asked for.
    c.region_fault(callback.region_fault().missed_region(),
                   continuation(answer, [](CallbackResult& r, callbacks_t::regions_t regions) {
                     // Present even when empty: the answer member says which callback this was.
                     *r.mutable_region_fault()->mutable_swapped_in_region() = std::move(regions);
                   }));
    return;
  case zt::Callback::kRegionUpdate: {
    const auto& m = callback.region_update();
    c.region_update(m.offset(), m.buf(), status(answer));
    return;
  }
  // Also the case for a callback kind that this build's schema does not know: protobuf keeps such
  // a member as an unknown field and leaves the case unset.
  case zt::Callback::CALLBACK_NOT_SET:
    break;
  }
  // The dump prints unknown fields by number, which helps to identify a kind the schema lacks. Its
  // text comes from the received message, so it goes through util::printable before it enters the
  // exception.
  throw std::runtime_error("Unknown callback: " + util::printable(callback.ShortDebugString()));
}

}  // namespace vx::remote_engine
