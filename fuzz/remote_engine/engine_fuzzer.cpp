// Random engine-to-shell sequences against the session machinery, mixed with
// the shell's own moves (opens, calls, answers, closes, link loss): the
// ordering counters never leave 0 <= C <= P, ended sessions hold nothing, a
// completion runs at most once (a parted one until its final part), and the
// only errors that escape are the machinery's own.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>

#include "remote_engine/engine.hpp"
#include "remote_engine/engine_fixture.hpp"  // tests/remote_engine
#include "support/fuzz_input.hpp"

namespace {

using vx::remote_engine::callbacks_t;
using vx::remote_engine::engine_t;
using vx::remote_engine::test::fake_engine_t;
using vx::remote_engine::test::info_recorder_t;

// The shared input reader with this target's numbers: two bytes, low first.
class input_t : public vx::test::fuzz_input_t {
public:
  using fuzz_input_t::fuzz_input_t;
  std::uint32_t number() { return byte() | std::uint32_t(byte()) << 8; }
};

[[noreturn]] void broken(const char*) { std::abort(); }

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// What may leave the receive dispatch.
bool listed_receive_error(const std::string& text) {
  return text == "Unexpected message" || text == "Out-of-order call result" || text == "Unexpected call result" ||
         text == "Invalid message format" || text == "Unexpected call result part" ||
         text == "Out-of-order callback" || starts_with(text, "Unknown callback: ") ||
         starts_with(text, "Unexpected callback: ");
}

// Serves one of each answer shape; keeps the continuations for later
// answers, or answers at once, or makes a nested call first.
class fuzz_callbacks_t : public callbacks_t {
public:
  explicit fuzz_callbacks_t(zt::SupportedCallbacks supported) : supported_(std::move(supported)) {}

  zt::SupportedCallbacks supported_callbacks() override { return supported_; }
  void close_file(std::uint32_t, status_answer_t a) override { keep([a]() mutable { a(0); }); }
  void prompt_on(std::uint32_t, status_answer_t a) override { keep([a]() mutable { a(1); }); }
  void region_update(std::uint64_t, const std::string&, status_answer_t a) override {
    keep([a]() mutable { a(0); });
  }
  void read_file(std::uint32_t, std::uint32_t size, bytes_answer_t a) override {
    keep([a, size]() mutable { a(size, std::string(size % 8, 'r')); });
  }
  void get_ifs(std::uint32_t n, number_answer_t a) override { keep([a, n]() mutable { a(0, n); }); }
  void get_file_date_time(std::uint32_t, two_numbers_answer_t a) override { keep([a]() mutable { a(0, 1, 2); }); }
  void get_disk_info(std::uint32_t, four_numbers_answer_t a) override { keep([a]() mutable { a(0, 1, 2, 3, 4); }); }
  void region_fault(const regions_t& missed, regions_answer_t a) override {
    keep([a, regions = regions_t(missed)]() mutable { a(0, regions); });
  }

  // Set by the driver before each envelope: 0 keep, 1 answer at once,
  // 2 run `nested` and then answer, 3 throw from the operation.
  int mode = 0;
  std::function<void()> nested;
  std::vector<std::function<void()>> kept;

private:
  void keep(std::function<void()> answer) {
    switch (mode) {
    case 1:
      answer();
      break;
    case 2:
      if (nested) nested();
      answer();
      break;
    case 3:
      throw std::runtime_error("operation failed");
    default:
      kept.push_back(std::move(answer));
      break;
    }
  }

  zt::SupportedCallbacks supported_;
};

// Counts the runs of one call's completion.
struct call_record_t {
  int runs = 0;
  bool final = false;
  bool parted = false;
};

class driver_t {
public:
  explicit driver_t(input_t& in) : in_(in) {}

  void step() {
    switch (in_.byte() % 12) {
    case 0:
      open();
      break;
    case 1:
      if (auto s = pick()) close(*s);
      break;
    case 2:
    case 3:
      if (auto s = pick()) call(**s);
      break;
    case 4:
      answer();
      break;
    case 5:
      if (engine_.request) {
        if (in_.byte() & 1)
          engine_.connect();
        else
          engine_.refuse(std::make_exception_ptr(std::runtime_error("No uplink configured")));
      }
      break;
    case 6:
      engine_.fail_all(std::make_exception_ptr(std::runtime_error("Connection lost")));
      break;
    case 7:
      if (auto s = pick()) engine_.update_session(**s, static_cast<std::int8_t>(in_.byte()));
      break;
    case 8:
      run();
      break;
    case 9:
      raw();
      break;
    default:
      receive(built());
      break;
    }
    check();
  }

  void finish() {
    run();
    for (auto& s : sessions_) engine_.close_session(s);
    sessions_.clear();
    run();
    check();
  }

private:
  std::optional<std::vector<engine_t::session_t>::iterator> pick() {
    if (sessions_.empty()) return std::nullopt;
    return sessions_.begin() + in_.byte() % sessions_.size();
  }

  void open() {
    if (sessions_.size() >= 8) return;
    zt::SupportedCallbacks supported;
    const auto* descriptor = supported.GetDescriptor();
    const std::uint32_t mask = in_.number();
    for (int i = 0; i < descriptor->field_count(); ++i)
      if (mask >> (i % 16) & 1) supported.GetReflection()->SetBool(&supported, descriptor->field(i), true);
    owned_callbacks_.push_back(std::make_unique<fuzz_callbacks_t>(supported));
    std::optional<std::int32_t> priority;
    if (in_.byte() & 1) priority = 4;
    sessions_.push_back(engine_.open_session({7, 600, 0}, *owned_callbacks_.back(), priority, info_));
  }

  void close(std::vector<engine_t::session_t>::iterator s) {
    engine_.close_session(*s);
    sessions_.erase(s);
  }

  void call(engine_t::session_t s) {
    auto record = std::make_shared<call_record_t>();
    auto once = [record] {
      if (record->final) broken("completion after its final run");
      ++record->runs;
      record->final = true;
    };
    auto status = [once](std::exception_ptr, std::uint32_t) mutable { once(); };
    try {
      switch (in_.byte() % 5) {
      case 0:
        engine_.get_engine_version(s, {}, status);
        break;
      case 1: {
        zt::ScanFile scan;
        scan.set_path("/p");
        engine_.scan_file(s, scan, status);
        break;
      }
      case 2:
        engine_.get_virus_info(s, {}, [once](std::exception_ptr, std::uint32_t, zt::GetVirusInfoResult) mutable {
          once();
        });
        break;
      case 3:
        engine_.scan_sparse_file(s, {}, [once](std::exception_ptr, std::uint32_t, zt::ScanSparseFileResult) mutable {
          once();
        });
        break;
      default:
        record->parted = true;
        engine_.scan_sparse_file_parted(
            s, {}, [record](std::exception_ptr e, std::uint32_t, zt::ScanSparseFilePartedResult r, bool final) {
              if (record->final) broken("part after the final one");
              if (!final && (e || r.parted_scan_report_size() == 0)) broken("empty or failed part");
              ++record->runs;
              record->final = final;
            });
        break;
      }
    } catch (const std::runtime_error& e) {
      if (std::string(e.what()) != "Out-of-order call") broken("call error");
    }
  }

  void answer() {
    std::vector<std::function<void()>*> all;
    for (auto& c : owned_callbacks_)
      for (auto& k : c->kept) all.push_back(&k);
    if (all.empty()) return;
    // Copies of a kept continuation may be called again: the machinery
    // answers once.
    (*all[in_.byte() % all.size()])();
  }

  // An envelope built field by field, so that most of them parse.
  zt::EngineToShell built() {
    zt::EngineToShell envelope;
    const std::uint8_t id = in_.byte();
    envelope.set_session_id(id < 0xF0 ? id % 10 : 0xFFFFFFF0u + id % 16);
    switch (in_.byte() % 6) {
    case 0: {
      const auto* callback = zt::Callback::descriptor();
      const int n = in_.byte();
      // Beyond the members: a callback without one.
      if (n < callback->field_count()) fill(envelope.mutable_callback()->GetReflection()->MutableMessage(
                                                envelope.mutable_callback(), callback->field(n)));
      else
        envelope.mutable_callback();
      break;
    }
    case 1: {
      auto* result = envelope.mutable_call_result();
      result->set_return_value(in_.byte());
      const auto* descriptor = zt::CallResult::descriptor();
      const std::uint8_t n = in_.byte() % (descriptor->field_count() + 2);
      if (n < descriptor->field_count() && descriptor->field(n)->message_type() != nullptr)
        fill(result->GetReflection()->MutableMessage(result, descriptor->field(n)));
      break;
    }
    case 2: {
      auto* part = envelope.mutable_call_result_part();
      for (int i = in_.byte() % 3; i > 0; --i) part->add_parted_scan_report()->set_level(i);
      break;
    }
    case 3:
      envelope.mutable_info()->add_object(in_.bytes());
      break;
    case 4: {
      auto* alarm = envelope.mutable_alarm();
      if (in_.byte() & 1) alarm->mutable_scan_report()->set_object("/r");
      if (in_.byte() & 1) alarm->add_parted_scan_report();
      break;
    }
    default:
      break;  // no kind
    }
    return envelope;
  }

  // Sets every required field, at every depth, so the message is complete.
  void fill(google::protobuf::Message* message) {
    const auto* descriptor = message->GetDescriptor();
    const auto* reflection = message->GetReflection();
    for (int i = 0; i < descriptor->field_count(); ++i) {
      const auto* field = descriptor->field(i);
      if (field->is_repeated()) {
        if (field->message_type() != nullptr)
          for (int k = in_.byte() % 3; k > 0; --k) fill(reflection->AddMessage(message, field));
        continue;
      }
      if (!field->is_required() && !(in_.byte() & 1)) continue;
      using F = google::protobuf::FieldDescriptor;
      switch (field->cpp_type()) {
      case F::CPPTYPE_MESSAGE:
        fill(reflection->MutableMessage(message, field));
        break;
      case F::CPPTYPE_STRING:
        reflection->SetString(message, field, in_.bytes());
        break;
      case F::CPPTYPE_UINT32:
        reflection->SetUInt32(message, field, in_.number());
        break;
      case F::CPPTYPE_INT32:
        reflection->SetInt32(message, field, static_cast<std::int16_t>(in_.number()));
        break;
      case F::CPPTYPE_UINT64:
        reflection->SetUInt64(message, field, in_.number());
        break;
      case F::CPPTYPE_BOOL:
        reflection->SetBool(message, field, in_.byte() & 1);
        break;
      case F::CPPTYPE_ENUM:
        reflection->SetEnum(message, field, field->enum_type()->value(0));
        break;
      case F::CPPTYPE_DOUBLE:
        reflection->SetDouble(message, field, 0.5);
        break;
      default:
        break;
      }
    }
  }

  // Raw bytes through the whole parse a codec makes; what does not parse
  // fails the link as the codec would.
  void raw() {
    zt::EngineToShell envelope;
    const std::string bytes = in_.bytes();
    if (!envelope.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())) || !envelope.IsInitialized()) {
      engine_.fail_all(std::make_exception_ptr(std::runtime_error("zt.EngineToShell: invalid message format")));
      return;
    }
    receive(envelope);
  }

  void receive(const zt::EngineToShell& envelope) {
    for (auto& c : owned_callbacks_) {
      c->mode = in_.byte() % 4;
      c->nested = [this] {
        if (auto s = pick()) call(**s);
      };
    }
    const std::string error = engine_.receive(envelope);
    if (!error.empty() && !listed_receive_error(error) && error != "operation failed") broken("error escaped");
  }

  void run() {
    io_.restart();
    io_.poll();
  }

  void check() const {
    unsigned live = 0;
    for (const auto& [id, state] : engine_.sessions()) {
      if (state->callbacks_in_flight > state->calls.size()) broken("C > P");
      if (state->error) {
        if (!state->calls.empty() || state->callbacks_in_flight != 0) broken("ended session holds calls");
      } else {
        ++live;
      }
    }
    const int balance = engine_.active - engine_.idle;
    if (balance != (live > 0 ? 1 : 0)) broken("active and idle out of step");
  }

  input_t& in_;
  boost::asio::io_context io_;
  info_recorder_t info_;
  // Outlive the engine: its sessions point at them.
  std::vector<std::unique_ptr<fuzz_callbacks_t>> owned_callbacks_;
  fake_engine_t engine_{io_};
  std::vector<engine_t::session_t> sessions_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const google::protobuf::LogSilencer quiet;
  input_t in(data, size);
  driver_t driver(in);
  for (int steps = 0; !in.done() && steps < 256; ++steps) driver.step();
  driver.finish();
  return 0;
}
