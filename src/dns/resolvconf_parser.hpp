#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vx::dns {

// Incremental reader of resolv.conf text. Bytes may arrive in pieces of any
// size; the receiver sees the same items in the same order however the text
// is split.
class resolvconf_parser_t {
public:
  class callback_t {
  public:
    virtual void on_nameserver(std::string text) = 0;
    // Words of one `domain` or `search` item.
    virtual void on_search(std::vector<std::string> words) = 0;
    virtual void on_attempts(std::uint32_t value) = 0;
    virtual void on_timeout(std::uint32_t value) = 0;
    virtual void on_ndots(std::uint32_t value) = 0;

  protected:
    // Owned by whoever runs the parser, never deleted through this type.
    ~callback_t() = default;
  };

  explicit resolvconf_parser_t(callback_t& receiver);

  void feed(const char* data, std::size_t size);
  // End of input: a value still being read is reported as if its line ended.
  void finish();

private:
  enum class keyword_t : std::uint8_t { nameserver, domain, search, options };
  enum class option_t : std::uint8_t { attempts, ndots, timeout };
  enum class state_t : std::uint8_t {
    line_start,
    keyword,     // a keyword at the first byte of a line, partly read
    blanks,      // blanks after a complete keyword
    nameserver,  // the address text
    domain,      // the one word
    search,      // words up to the line end
    option_name, // "attempts:", "ndots:" or "timeout:", partly read
    option_digits,
    skip_line,
    rest,        // after a value: looking for further items on the line
  };

  void step(char c);
  void dispatch(char c);
  bool track(char c);
  void start_value(char c);
  void end_line();
  void report_value();
  void report_pending();
  void fail_item();
  void enter_rest(char c);

  callback_t& receiver_;
  std::string text_;
  std::vector<std::string> words_;
  std::uint32_t number_ = 0;
  state_t state_ = state_t::line_start;
  keyword_t keyword_ = keyword_t::nameserver;
  option_t option_ = option_t::attempts;
  std::uint8_t matched_ = 0;   // bytes of the keyword or option name read so far
  bool digits_ = false;        // at least one option digit read
  bool in_word_ = false;       // the last search byte belongs to words_.back()
  // Past the first item of a line every keyword followed by a blank starts a
  // further item, wherever it stands: tail_ holds the last non-blank bytes.
  bool scanning_ = false;
  char tail_[10] = {};
  std::uint8_t tail_size_ = 0;
  // A further nameserver value ending in "d" followed by "o" may be the start
  // of "domain "; it is held until that is decided. pending_ counts the bytes
  // of "domain" seen so far.
  std::uint8_t pending_ = 0;
};

} // namespace vx::dns
