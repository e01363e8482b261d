#include "remote_engine/region_list_parser.hpp"

#include <climits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <google/protobuf/wire_format.h>

#include "io/parse_message.hpp"
#include "io/wire_reader.hpp"
#include "remote_engine.pb.h"

namespace vx::remote_engine {
namespace wire = io::wire;
namespace {

using wire::byte_t;
using wire::read_length;
using wire::read_tag;
using wire::read_varint;

// protobuf's default nesting limit: the outer message is level 0, and a
// message or group deeper than this fails its parse.
constexpr int nesting_limit = 100;

const byte_t* wire_skip(const byte_t* p, const byte_t* end, std::uint32_t tag, int level);

// The rest of a group whose start tag was read, held by a message at
// `level` - 1: fields up to the end tag of the same number.
const byte_t* wire_skip_group(const byte_t* p, const byte_t* end, std::uint32_t start, int level) {
  if (level > nesting_limit) return nullptr;
  for (;;) {
    std::uint32_t tag = 0;
    p = read_tag(p, end, tag);
    if (p == nullptr) return nullptr;
    if ((tag & 7) == 4) return tag == start + 1 ? p : nullptr;
    if ((tag >> 3) == 0) return nullptr;
    p = wire_skip(p, end, tag, level);
    if (p == nullptr) return nullptr;
  }
}

// The value of a field whose tag was read, in a message at `level`.
const byte_t* wire_skip(const byte_t* p, const byte_t* end, std::uint32_t tag, int level) {
  if ((tag & 7) == wire::group_start) return wire_skip_group(p, end, tag, level + 1);
  return wire::skip_value(p, end, tag & 7);
}

// One zt::Region's bytes at `level`: false where its parse fails; `whole`
// when both its required fields are there. Later fields win, as in protobuf.
bool wire_region(const byte_t* p, const byte_t* end, int level, std::uint64_t& offset, std::uint64_t& size,
                 bool& whole) {
  bool has_offset = false;
  bool has_size = false;
  while (p != end) {
    std::uint32_t tag = 0;
    p = read_tag(p, end, tag);
    if (p == nullptr || (tag >> 3) == 0 || (tag & 7) == 4) return false;
    if (tag == (1 << 3)) {
      p = read_varint(p, end, offset);
      has_offset = true;
    } else if (tag == (2 << 3)) {
      p = read_varint(p, end, size);
      has_size = true;
    } else {
      p = wire_skip(p, end, tag, level);
    }
    if (p == nullptr) return false;
  }
  whole = has_offset && has_size;
  return true;
}

// The field's type is zt::Region, checked at construction.
void add_region(google::protobuf::Message& holder, const google::protobuf::FieldDescriptor& list,
                std::uint64_t offset, std::uint64_t size) {
  auto* region = static_cast<zt::Region*>(holder.GetReflection()->AddMessage(&holder, &list));
  region->set_offset(offset);
  region->set_size(size);
}

void append_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

}  // namespace

// One parse: the same walk over the frame in two passes. `count` checks
// every byte on the way to the list and keeps its regions, as they are up to
// the bound and merged past it; `strip` copies all but the list's entries.
//
// Every occurrence of a path member between two rivals merges into one
// message, as protobuf merges them; `strip` writes them as one, so that a
// frame of millions of one-region members costs protobuf one member, not a
// merge per member. Where the merged member stands among its message's other
// fields is not seen in the result: only a rival's place is, and the member
// is written before it.
class region_list_parser_t::run_t {
public:
  enum class pass_t { count, strip };

  explicit run_t(const region_list_parser_t& parser) : parser_(parser) {}

  void start(pass_t pass) {
    pass_ = pass;
    if (pass == pass_t::strip) {
      written_.assign(parser_.levels_.size(), std::string());
      open_.assign(parser_.levels_.size(), false);
    }
  }
  // The message at `level` of the path, from p to end.
  bool walk(const byte_t* p, const byte_t* end, std::size_t level);
  // The strip pass's result, once every member is closed.
  std::string take_written() {
    close(1);
    return std::move(written_[0]);
  }

  // Whether the frame lists any region at all.
  bool listed_ = false;
  // The regions protobuf would keep: a rival member parsed on the way
  // clears those before it. Kept as they are up to the bound, then merged.
  std::uint64_t kept_ = 0;
  std::vector<span_t> exact_;
  // Made at the first list past the bound and kept for the next one, which
  // a rival may start many times in one frame: its slices are made once.
  std::optional<span_merger_t> merger_;
  bool merging_ = false;
  // Whether every kept region has both its fields.
  bool whole_ = true;

private:
  bool on_region(const byte_t* p, const byte_t* end, int level);
  bool rival(std::size_t level, std::uint32_t tag) const;
  void clear() {
    kept_ = 0;
    exact_.clear();
    if (merging_) merger_->reset();
    merging_ = false;
    whole_ = true;
  }

  // Writes the merged member whose message is at `level` into its holder.
  void close(std::size_t level);

  const region_list_parser_t& parser_;
  pass_t pass_ = pass_t::count;
  // Strip pass: what is written of the merged message at each level, and
  // whether the member that holds it was met since its last rival.
  std::vector<std::string> written_;
  std::vector<bool> open_;
};

void region_list_parser_t::run_t::close(std::size_t level) {
  if (level >= written_.size() || !open_[level]) return;
  close(level + 1);
  std::string& holder = written_[level - 1];
  append_varint(holder, static_cast<std::uint64_t>(parser_.levels_[level - 1].number) << 3 | 2);
  append_varint(holder, written_[level].size());
  holder += written_[level];
  // Given back at once: unknown bytes of a hostile member are copied once
  // per level, not held once per level.
  written_[level] = std::string();
  open_[level] = false;
}

bool region_list_parser_t::run_t::rival(std::size_t level, std::uint32_t tag) const {
  for (const auto& [number, wire_type] : parser_.levels_[level].rivals)
    if (static_cast<std::uint32_t>(number) == (tag >> 3) && static_cast<std::uint32_t>(wire_type) == (tag & 7))
      return true;
  return false;
}

bool region_list_parser_t::run_t::walk(const byte_t* p, const byte_t* end, std::size_t level) {
  const auto field = static_cast<std::uint32_t>(parser_.levels_[level].number);
  const bool holds_list = level + 1 == parser_.levels_.size();
  const int nesting = static_cast<int>(level);
  std::string* const out = pass_ == pass_t::strip ? &written_[level] : nullptr;
  while (p != end) {
    const byte_t* const start = p;
    std::uint32_t tag = 0;
    p = read_tag(p, end, tag);
    if (p == nullptr || (tag >> 3) == 0 || (tag & 7) == 4) return false;
    if ((tag >> 3) == field && (tag & 7) == 2) {
      std::size_t length = 0;
      p = read_length(p, end, length);
      if (p == nullptr) return false;
      const byte_t* const inner_end = p + length;
      if (holds_list) {
        if (!on_region(p, inner_end, nesting + 1)) return false;
      } else {
        if (out != nullptr) open_[level + 1] = true;
        if (!walk(p, inner_end, level + 1)) return false;
      }
      p = inner_end;
      continue;
    }
    if (!holds_list && rival(level, tag)) {
      if (out != nullptr)
        close(level + 1);
      else
        clear();
    }
    p = wire_skip(p, end, tag, nesting);
    if (p == nullptr) return false;
    if (out != nullptr) out->append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
  }
  return true;
}

bool region_list_parser_t::run_t::on_region(const byte_t* p, const byte_t* end, int level) {
  // Checked and kept in the count pass already.
  if (pass_ == pass_t::strip) return true;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool whole = false;
  if (!wire_region(p, end, level, offset, size, whole)) return false;
  listed_ = true;
  ++kept_;
  whole_ = whole_ && whole;
  if (merging_) {
    merger_->add(offset, size);
  } else if (exact_.size() < parser_.max_) {
    exact_.emplace_back(offset, size);
  } else {
    if (!merger_) merger_.emplace(parser_.max_);
    merging_ = true;
    for (const auto& [o, n] : exact_) merger_->add(o, n);
    exact_.clear();
    merger_->add(offset, size);
  }
  return true;
}

region_list_parser_t::region_list_parser_t(const google::protobuf::Descriptor& type, std::vector<int> path,
                                           std::size_t max)
    : max_(max == 0 ? 1 : max) {
  const google::protobuf::Descriptor* message = &type;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const google::protobuf::FieldDescriptor* field =
        message == nullptr ? nullptr : message->FindFieldByNumber(path[i]);
    const bool last = i + 1 == path.size();
    if (field == nullptr || field->type() != google::protobuf::FieldDescriptor::TYPE_MESSAGE ||
        field->is_repeated() != last || (last && field->message_type() != zt::Region::descriptor()))
      throw std::logic_error("region_list_parser_t: no Region list at the path");
    level_t level{path[i], {}};
    if (const google::protobuf::OneofDescriptor* oneof = field->containing_oneof())
      for (int j = 0; j < oneof->field_count(); ++j)
        if (oneof->field(j) != field)
          level.rivals.emplace_back(oneof->field(j)->number(),
                                    google::protobuf::internal::WireFormat::WireTypeForField(oneof->field(j)));
    levels_.push_back(std::move(level));
    message = field->message_type();
  }
  if (levels_.empty()) throw std::logic_error("region_list_parser_t: no Region list at the path");
}

bool region_list_parser_t::parse(google::protobuf::Message& message, const void* data, std::size_t size) const {
  message.Clear();
  if (size > static_cast<std::size_t>(INT_MAX)) return false;
  const auto* begin = static_cast<const byte_t*>(data);
  const byte_t* const end = begin + size;
  run_t run(*this);
  run.start(run_t::pass_t::count);
  if (!run.walk(begin, end, 0)) return false;
  if (!run.listed_) return io::parse_message(message, data, size);

  run.start(run_t::pass_t::strip);
  if (!run.walk(begin, end, 0)) return false;
  const std::string stripped = run.take_written();
  if (!io::parse_message(message, stripped.data(), stripped.size())) return false;

  // The list's message, when protobuf's parse keeps it.
  google::protobuf::Message* holder = &message;
  for (std::size_t i = 0; i + 1 < levels_.size(); ++i) {
    const google::protobuf::FieldDescriptor* field = holder->GetDescriptor()->FindFieldByNumber(levels_[i].number);
    if (!holder->GetReflection()->HasField(*holder, field)) return true;
    holder = holder->GetReflection()->MutableMessage(holder, field);
  }
  if (run.kept_ == 0) return true;
  // A kept region without both its required fields fails the parse.
  if (!run.whole_) return false;
  const google::protobuf::FieldDescriptor* field = holder->GetDescriptor()->FindFieldByNumber(levels_.back().number);
  if (run.merging_) {
    for (const auto& [first, span_end] : run.merger_->spans()) add_region(*holder, *field, first, span_end - first);
  } else {
    for (const auto& [offset, length] : run.exact_) add_region(*holder, *field, offset, length);
  }
  return true;
}

}  // namespace vx::remote_engine
