/*
 * Renders a protobuf message as one line of text through reflection, so it needs no generated
 * type. message() walks the declared fields and value() writes each one, calling message() again
 * for a nested message; both append to the one string that dump() creates. Bytes fields go out as
 * hex, escaped text or a bare size, as the settings choose; other scalars go through a shared
 * text-format printer.
 */
#include "io/message_dumper.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include "text/printable.hpp"

namespace vx::io {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

constexpr char hex_digits[] = "0123456789abcdef";

// A value longer than a log line shows of an outside string is cut as
// util::printable() cuts: its first bytes, then its full size.
std::string_view shown_part(const std::string& bytes) { return std::string_view(bytes).substr(0, util::max_logged_text); }

// Takes the whole value, not the shown part: the note gives the size before the cut.
void append_size_if_cut(std::string& out, const std::string& bytes)
{
  if (bytes.size() > util::max_logged_text) out += util::cut_note(bytes.size());
}

void append_hex(std::string& out, const std::string& bytes)
{
  const std::string_view shown = shown_part(bytes);
  out.reserve(out.size() + 2 * shown.size());
  // Unsigned, so that a byte from 0x80 up shifts to an index of 8 to 15, not a negative one: 0xe9
  // gives "e9".
  for (unsigned char c : shown) {
    out += hex_digits[c >> 4];
    out += hex_digits[c & 0x0f];
  }
  append_size_if_cut(out, bytes);
}

// The cut counts input bytes, before escaping, so the output may be up to four times as long: byte
// 0x0a becomes the four characters \x0a.
void append_escaped_text(std::string& out, const std::string& bytes)
{
  for (unsigned char c : shown_part(bytes)) {
    if (c >= 0x20 && c <= 0x7e) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex_digits[c >> 4];
      out += hex_digits[c & 0x0f];
    }
  }
  append_size_if_cut(out, bytes);
}

// Strings as the text format writes them, cut as bytes fields are.
class cut_value_printer_t : public google::protobuf::TextFormat::FastFieldValuePrinter {
public:
  void PrintString(const std::string& value, google::protobuf::TextFormat::BaseTextGenerator* generator) const override
  {
    if (value.size() <= util::max_logged_text) return FastFieldValuePrinter::PrintString(value, generator);
    // Cut before the base class quotes and escapes it, so the note follows the closing quote.
    FastFieldValuePrinter::PrintString(value.substr(0, util::max_logged_text), generator);
    generator->PrintString(util::cut_note(value.size()));
  }
};

const google::protobuf::TextFormat::Printer& value_printer()
{
  // Built once, on first use, and never destroyed, so that it stays usable while the process
  // exits. The printer owns the value printer it is given.
  static const google::protobuf::TextFormat::Printer* const printer = [] {
    auto* made = new google::protobuf::TextFormat::Printer;
    made->SetDefaultFieldValuePrinter(new cut_value_printer_t);
    return made;
  }();
  return *printer;
}

class renderer_t
{
public:
  explicit renderer_t(const message_dumper_t& settings) : settings_(settings) {}

  void message(std::string& out, const Message& msg) const
  {
    // Where this message begins in the shared string: an empty nested message writes nothing, and
    // the blank of its "{ " must not be taken for a separator.
    const std::size_t start = out.size();
    const Reflection* reflection = msg.GetReflection();
    const google::protobuf::Descriptor* descriptor = msg.GetDescriptor();
    // Declaration order, not field-number order; extensions and unknown
    // fields are not shown.
    for (int i = 0; i < descriptor->field_count(); ++i) {
      const FieldDescriptor* field = descriptor->field(i);
      if (field->is_repeated()) {
        const int n = reflection->FieldSize(msg, field);
        // A single element goes to value(), which still shortens a collapsed bytes field to its
        // size.
        if (n >= 2 && collapsed(field)) {
          out += field->name();
          out += ": (";
          out += std::to_string(n);
          out += " items) ";
          continue;
        }
        for (int k = 0; k < n; ++k) {
          value(out, msg, field, k);
          out += ' ';
        }
      } else if (reflection->HasField(msg, field)) {
        // -1 marks a field that is not repeated, here and for PrintFieldValueToString.
        value(out, msg, field, -1);
        out += ' ';
      }
    }
    // Only the separator after the last field goes; a blank at the end of a
    // rendered value before it stays.
    if (out.size() > start && out.back() == ' ')
      out.pop_back();
  }

private:
  bool collapsed(const FieldDescriptor* field) const
  {
    return !settings_.verbose && settings_.collapsed_fields.count(field->full_name()) != 0;
  }

  void value(std::string& out, const Message& msg, const FieldDescriptor* field, int index) const
  {
    const Reflection* reflection = msg.GetReflection();
    out += field->name();
    out += ": ";
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      const Message& nested = index < 0 ? reflection->GetMessage(msg, field)
                                        : reflection->GetRepeatedMessage(msg, field, index);
      out += "{ ";
      message(out, nested);
      out += " }";
    } else if (field->type() == FieldDescriptor::TYPE_BYTES) {
      // Reflection may build the string here and return a reference to it, so it must outlive
      // bytes.
      std::string scratch;
      const std::string& bytes = index < 0 ? reflection->GetStringReference(msg, field, &scratch)
                                           : reflection->GetRepeatedStringReference(msg, field, index, &scratch);
      // Checked first: a field in both sets is shown as text.
      if (settings_.text_fields.count(field->full_name()) != 0) {
        append_escaped_text(out, bytes);
      } else if (collapsed(field)) {
        out += '(';
        out += std::to_string(bytes.size());
        out += " bytes)";
      } else {
        append_hex(out, bytes);
      }
    } else {
      std::string text;
      value_printer().PrintFieldValueToString(msg, field, index, &text);
      out += text;
    }
  }

  const message_dumper_t& settings_;
};

}  // namespace

std::string message_dumper_t::dump(const google::protobuf::Message& message) const
{
  std::string out;
  renderer_t(*this).message(out, message);
  return out;
}

}  // namespace vx::io
