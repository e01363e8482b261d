#include "io/frame_census.hpp"

#include <algorithm>
#include <bitset>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "io/protobuf_parse_error.hpp"
#include "io/wire_reader.hpp"

namespace vx::io {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// Deeper than protobuf's recursion limit (100): a frame nested further fails
// its parse anyway.
constexpr int census_max_depth = 128;

// What a walk keeps of one message: a bit per field. Every type of the
// daemon's protocols has far fewer fields.
constexpr int census_tracked_fields = 256;
using census_fields_t = std::bitset<census_tracked_fields>;

// The most messages the walk keeps at once to follow required fields: the
// singular members along the messages it is in. Far more than the daemon's
// types ever hold; past it the parse decides.
constexpr std::size_t census_max_kept = 4096;

// Field numbers up to this are found in a table; beyond it by the descriptor.
constexpr int census_number_table = 4096;

// The wire type a field takes unpacked.
std::uint32_t census_wire_of(const FieldDescriptor& field) {
  switch (field.type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return wire::fixed64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return wire::fixed32;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return wire::length_delimited;
    case FieldDescriptor::TYPE_GROUP:
      return wire::group_start;
    default:
      return wire::varint;
  }
}

bool census_is_message(const FieldDescriptor& field) {
  return field.type() == FieldDescriptor::TYPE_MESSAGE || field.type() == FieldDescriptor::TYPE_GROUP;
}

}  // namespace

// What the walk needs of a field, taken from its descriptor once.
struct frame_census_t::field_t {
  const FieldDescriptor* descriptor = nullptr;
  std::uint32_t index = 0;
  // The wire type it takes unpacked.
  std::uint32_t wire = 0;
  bool message = false;
  bool repeated = false;
  bool packable = false;
  // Its entries are another reader's: skipped.
  bool uncounted = false;
  // A closed enum's values, where it is a singular enum.
  const google::protobuf::EnumDescriptor* closed_enum = nullptr;
  // Its oneof's index, or -1.
  int oneof = -1;
  const type_t* nested = nullptr;
};

struct frame_census_t::type_t {
  const Descriptor* descriptor = nullptr;
  census_fields_t required;
  // By oneof index: its members.
  std::vector<census_fields_t> oneofs;
  // By field index.
  std::vector<field_t> fields;
  // By field number below its size: a field's index + 1, 0 for none.
  std::vector<std::uint16_t> by_number;

  const field_t* find(std::uint32_t number) const {
    if (number < by_number.size()) {
      const std::uint16_t i = by_number[number];
      return i == 0 ? nullptr : &fields[i - 1u];
    }
    const FieldDescriptor* field = descriptor->FindFieldByNumber(static_cast<int>(number));
    return field == nullptr ? nullptr : &fields[static_cast<std::size_t>(field->index())];
  }
};

// What protobuf's parse keeps of a frame's messages, as far as their
// required fields go: a kept message per message the parse builds and may
// still change. A singular member met again is parsed into the message
// already there, as protobuf merges it; a oneof member drops the member set
// before it; an element of a repeated field is judged once it ends, since
// nothing merges into it later, and leaves a mark on the message it is in.
// Nodes are indexes into a pool that keeps at most census_max_kept.
class frame_census_t::kept_t {
public:
  using index_t = std::uint32_t;
  static constexpr index_t none = ~index_t{0};

  // A message of `type`, unattached; none past the bound.
  index_t make(const type_t* type) {
    index_t n = none;
    if (free_ != none) {
      n = free_;
      free_ = nodes_[n].next;
    } else if (nodes_.size() < census_max_kept) {
      n = static_cast<index_t>(nodes_.size());
      nodes_.emplace_back();
    } else {
      full_ = true;
      return none;
    }
    nodes_[n] = node_t{};
    nodes_[n].type = type;
    return n;
  }

  // Field `field` of message `n` is set: a oneof member drops the other.
  void set(index_t n, const field_t& field) {
    node_t& node = nodes_[n];
    const std::size_t index = field.index;
    if (field.oneof >= 0) {
      census_fields_t others = node.type->oneofs[static_cast<std::size_t>(field.oneof)] & node.present;
      others.reset(index);
      for (std::size_t f = 0; others.any() && f < others.size(); ++f) {
        if (!others[f]) continue;
        others.reset(f);
        nodes_[n].present.reset(f);
        drop_member(n, static_cast<std::uint32_t>(f));
      }
    }
    nodes_[n].present.set(index);
  }

  // The message a singular member `field` of `n` is parsed into: the one
  // kept, or a new one. None past the bound.
  index_t member(index_t n, std::uint32_t field, const type_t* type) {
    for (index_t c = nodes_[n].first; c != none; c = nodes_[c].next)
      if (nodes_[c].field == field) return c;
    const index_t c = make(type);
    if (c == none) return none;
    nodes_[c].field = field;
    nodes_[c].next = nodes_[n].first;
    nodes_[n].first = c;
    return c;
  }

  // An element of a repeated field of `n` has ended.
  void end_element(index_t n, index_t element) {
    if (!complete(element)) nodes_[n].incomplete_element = true;
    drop(element);
  }

  bool complete(index_t n) const {
    const node_t& node = nodes_[n];
    if ((node.present & node.type->required) != node.type->required || node.incomplete_element) return false;
    for (index_t c = node.first; c != none; c = nodes_[c].next)
      if (!complete(c)) return false;
    return true;
  }

  // Some message was not kept: the bound was met.
  bool full() const { return full_; }

private:
  struct node_t {
    const type_t* type = nullptr;
    census_fields_t present;
    // Its field in the message that holds it.
    std::uint32_t field = 0;
    // Its first member; the next member of its holder (or of the free list).
    index_t first = none;
    index_t next = none;
    // An element of one of its repeated fields lacks a required field.
    bool incomplete_element = false;
  };

  void drop_member(index_t n, std::uint32_t field) {
    for (index_t* link = &nodes_[n].first; *link != none; link = &nodes_[*link].next) {
      if (nodes_[*link].field != field) continue;
      const index_t gone = *link;
      *link = nodes_[gone].next;
      drop(gone);
      return;
    }
  }

  void drop(index_t n) {
    while (nodes_[n].first != none) {
      const index_t c = nodes_[n].first;
      nodes_[n].first = nodes_[c].next;
      drop(c);
    }
    nodes_[n].next = free_;
    free_ = n;
  }

  std::vector<node_t> nodes_;
  index_t free_ = none;
  bool full_ = false;
};

struct frame_census_t::listed_t {
  // Null for the root.
  const FieldDescriptor* field = nullptr;
  // The path ends here: the field's entries are counted.
  bool counted = false;
  // Indexes into listed_.
  std::vector<std::size_t> below;
};

class frame_census_t::walk_t {
public:
  using index_t = kept_t::index_t;

  walk_t(const frame_census_t& census, const std::uint8_t* p) : census_(census), p_(p) {}

  // Walks fields up to `end` (or up to the end tag of group `group`, when
  // not 0) of a message of `type` (null: an unknown group), kept as `kept`
  // (none: not followed). False where the bytes make no sense or the count
  // has passed the bound.
  bool fields(const type_t* type, index_t kept, const listed_t* listed, const std::uint8_t* end, std::uint32_t group,
              int depth) {
    if (depth > census_max_depth) return false;
    while (p_ < end) {
      std::uint32_t tag = 0;
      if (!step(wire::read_tag(p_, end, tag))) return false;
      const std::uint32_t number = tag >> 3;
      const std::uint32_t wire_type = tag & 7;
      if (number == 0) return false;
      if (wire_type == wire::group_end) return group == number;
      const field_t* field = type != nullptr ? type->find(number) : nullptr;
      if (!one_field(kept, listed, field, wire_type, number, end, depth)) return false;
      if (count_ > census_.bound_) return false;
    }
    return group == 0 && p_ == end;
  }

  std::uint64_t count_ = 1;
  std::uint64_t listed_ = 0;
  kept_t kept_;

private:
  bool one_field(index_t kept, const listed_t* listed, const field_t* field, std::uint32_t wire_type,
                 std::uint32_t number, const std::uint8_t* end, int depth) {
    if (field != nullptr) {
      if (wire_type == field->wire && field->uncounted) return skip(wire_type, end);
      if (wire_type == field->wire) return known(kept, listed, *field, wire_type, number, end, depth);
      if (wire_type == wire::length_delimited && field->repeated && field->packable) return packed(*field, end);
    }
    // Unknown, or a known number in a wire type its field does not take.
    ++count_;
    if (wire_type == wire::group_start) return fields(nullptr, kept_t::none, nullptr, end, number, depth + 1);
    return skip(wire_type, end);
  }

  bool known(index_t kept, const listed_t* listed, const field_t& field, std::uint32_t wire_type,
             std::uint32_t number, const std::uint8_t* end, int depth) {
    if (field.message) return message(kept, listed, field, wire_type, number, end, depth);
    if (field.repeated) {
      ++count_;
    } else if (field.closed_enum != nullptr) {
      // A closed enum keeps a value it does not know as an unknown field.
      std::uint64_t value = 0;
      if (!step(wire::read_varint(p_, end, value))) return false;
      if (field.closed_enum->FindValueByNumber(static_cast<int>(static_cast<std::int32_t>(value))) == nullptr) {
        ++count_;
      } else if (kept != kept_t::none) {
        kept_.set(kept, field);
      }
      return true;
    }
    if (kept != kept_t::none) kept_.set(kept, field);
    return skip(wire_type, end);
  }

  // One occurrence of a message field: a repeated field's element, judged
  // when it ends, or a singular member, parsed into the one kept.
  bool message(index_t kept, const listed_t* listed, const field_t& field, std::uint32_t wire_type,
               std::uint32_t number, const std::uint8_t* end, int depth) {
    ++count_;
    const listed_t* below = listed_below(listed, field);
    if (below != nullptr && below->counted) ++listed_;
    const type_t* nested = field.nested;
    index_t inner = kept_t::none;
    if (kept != kept_t::none && field.repeated) {
      inner = kept_.make(nested);
    } else if (kept != kept_t::none) {
      kept_.set(kept, field);
      inner = kept_.member(kept, field.index, nested);
    }
    bool read = false;
    if (wire_type == wire::group_start) {
      read = fields(nested, inner, below, end, number, depth + 1);
    } else {
      std::size_t size = 0;
      if (!step(wire::read_length(p_, end, size))) return false;
      const std::uint8_t* last = p_ + size;
      read = fields(nested, inner, below, last, 0, depth + 1) && p_ == last;
    }
    if (read && field.repeated && inner != kept_t::none) kept_.end_element(kept, inner);
    return read;
  }

  const listed_t* listed_below(const listed_t* listed, const field_t& field) const {
    if (listed == nullptr) return nullptr;
    for (const std::size_t i : listed->below)
      if (census_.listed_[i].field == field.descriptor) return &census_.listed_[i];
    return nullptr;
  }

  // A packed list: one element a varint or a fixed-size value.
  bool packed(const field_t& field, const std::uint8_t* end) {
    std::size_t size = 0;
    if (!step(wire::read_length(p_, end, size))) return false;
    const std::uint8_t* last = p_ + size;
    const std::uint32_t own = field.wire;
    if (own == wire::fixed32) {
      count_ += (size + 3) / 4;
    } else if (own == wire::fixed64) {
      count_ += (size + 7) / 8;
    } else {
      for (const std::uint8_t* b = p_; b < last; ++b) count_ += *b < 0x80;
    }
    p_ = last;
    return true;
  }

  bool skip(std::uint32_t wire_type, const std::uint8_t* end) { return step(wire::skip_value(p_, end, wire_type)); }

  // Moves on to `next`, which a wire reader gave back; false where it failed.
  bool step(const std::uint8_t* next) {
    if (next == nullptr) return false;
    p_ = next;
    return true;
  }

  const frame_census_t& census_;
  const std::uint8_t* p_;
};

frame_census_t::frame_census_t(const Descriptor& type, std::uint64_t bound,
                               std::vector<const FieldDescriptor*> uncounted,
                               const std::vector<std::vector<int>>& listed)
    : root_(type), bound_(bound), uncounted_(std::move(uncounted)) {
  // Every type the root reaches, each once; then their nested types.
  std::unordered_map<const Descriptor*, type_t*> known;
  std::vector<const Descriptor*> pending{&type};
  known[&type] = nullptr;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const Descriptor* d = pending[i];
    auto entry = std::make_unique<type_t>();
    entry->descriptor = d;
    known[d] = entry.get();
    if (d->field_count() > census_tracked_fields) checks_required_ = false;
    entry->oneofs.resize(static_cast<std::size_t>(d->oneof_decl_count()));
    for (int f = 0; f < d->field_count() && f < census_tracked_fields; ++f) {
      const FieldDescriptor* field = d->field(f);
      if (field->is_required()) entry->required.set(static_cast<std::size_t>(f));
      if (const auto* oneof = field->real_containing_oneof())
        entry->oneofs[static_cast<std::size_t>(oneof->index())].set(static_cast<std::size_t>(f));
      if (census_is_message(*field) && known.emplace(field->message_type(), nullptr).second)
        pending.push_back(field->message_type());
    }
    types_.push_back(std::move(entry));
  }
  for (auto& entry : types_) {
    const Descriptor* d = entry->descriptor;
    int largest = 0;
    entry->fields.resize(static_cast<std::size_t>(d->field_count()));
    for (int f = 0; f < d->field_count(); ++f) {
      const FieldDescriptor* descriptor = d->field(f);
      field_t& field = entry->fields[static_cast<std::size_t>(f)];
      field.descriptor = descriptor;
      field.index = static_cast<std::uint32_t>(f);
      field.wire = census_wire_of(*descriptor);
      field.message = census_is_message(*descriptor);
      field.repeated = descriptor->is_repeated();
      field.packable = descriptor->is_packable();
      field.uncounted = std::find(uncounted_.begin(), uncounted_.end(), descriptor) != uncounted_.end();
      if (descriptor->type() == FieldDescriptor::TYPE_ENUM && !field.repeated) field.closed_enum = descriptor->enum_type();
      if (const auto* oneof = descriptor->real_containing_oneof()) field.oneof = oneof->index();
      if (field.message) field.nested = known[descriptor->message_type()];
      largest = std::max(largest, descriptor->number());
    }
    entry->by_number.assign(static_cast<std::size_t>(std::min(largest, census_number_table) + 1), 0);
    for (int f = 0; f < d->field_count(); ++f)
      if (d->field(f)->number() <= census_number_table)
        entry->by_number[static_cast<std::size_t>(d->field(f)->number())] = static_cast<std::uint16_t>(f + 1);
    if (!checks_required_) entry->required.reset();
  }

  listed_.emplace_back();
  for (const auto& path : listed) {
    std::size_t node = 0;
    const Descriptor* message = &type;
    for (std::size_t i = 0; i < path.size(); ++i) {
      const FieldDescriptor* field = message == nullptr ? nullptr : message->FindFieldByNumber(path[i]);
      const bool last = i + 1 == path.size();
      if (field == nullptr || !census_is_message(*field) || field->is_repeated() != last)
        throw std::logic_error("frame_census_t: no repeated message field at the path");
      std::size_t next = 0;
      for (const std::size_t b : listed_[node].below)
        if (listed_[b].field == field) next = b;
      if (next == 0) {
        next = listed_.size();
        listed_.push_back(listed_t{field, false, {}});
        listed_[node].below.push_back(next);
      }
      if (last) listed_[next].counted = true;
      node = next;
      message = field->message_type();
    }
  }
}

frame_census_t::~frame_census_t() = default;

frame_census_t::result_t frame_census_t::survey(const void* data, std::size_t size) const {
  using verdict_t = result_t::verdict_t;
  const auto* p = static_cast<const std::uint8_t*>(data);
  walk_t walk(*this, p);
  const type_t* root = types_.front().get();
  const walk_t::index_t kept = checks_required_ ? walk.kept_.make(root) : kept_t::none;
  const bool whole = walk.fields(root, kept, &listed_.front(), p + size, 0, 0);
  result_t result;
  if (walk.count_ > bound_) {
    result.verdict = verdict_t::too_many;
    result.objects = bound_ + 1;
    return result;
  }
  result.objects = walk.count_;
  if (!whole) {
    result.verdict = verdict_t::unreadable;
    return result;
  }
  result.listed = walk.listed_;
  if (kept != kept_t::none && !walk.kept_.full() && !walk.kept_.complete(kept)) result.verdict = verdict_t::incomplete;
  return result;
}

std::optional<std::uint64_t> frame_census_t::count(const void* data, std::size_t size) const {
  const result_t result = survey(data, size);
  if (result.verdict == result_t::verdict_t::unreadable) return std::nullopt;
  return result.objects;
}

bool frame_census_t::too_many(const void* data, std::size_t size) const {
  return survey(data, size).verdict == result_t::verdict_t::too_many;
}

frame_census_t::result_t frame_census_t::check(const void* data, std::size_t size) const {
  const result_t result = survey(data, size);
  switch (result.verdict) {
    case result_t::verdict_t::too_many:
      throw std::runtime_error(root_.full_name() + ": more than the " + std::to_string(bound_) +
                               " objects one message may build");
    case result_t::verdict_t::incomplete:
    case result_t::verdict_t::unreadable:
      throw protobuf_parse_error_t(root_);
    case result_t::verdict_t::fits:
      break;
  }
  return result;
}

}  // namespace vx::io
