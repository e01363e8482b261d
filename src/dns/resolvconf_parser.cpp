/*
 * Reads resolver configuration text byte by byte and calls the receiver once an item is complete.
 * step() handles line ends, lets track() look for a further keyword, settles a held address, and
 * only then passes the byte to dispatch(), which advances the state machine. What must survive
 * between bytes lives in members, so a feed() may stop even inside a keyword. The first item must
 * start at the first byte of its line; later ones are found by scanning. Call finish() after the
 * last feed(), or a value on an unterminated last line may go unreported.
 */
#include "dns/resolvconf_parser.hpp"

#include <cstring>
#include <string_view>

namespace vx::dns {

namespace {

// Indexed by keyword_t, and track() casts an index back to keyword_t, so the order here must match
// the enumeration; option_names follows option_t in the same way.
constexpr std::string_view keyword_names[] = {"nameserver", "domain", "search", "options"};
constexpr std::string_view option_names[] = {"attempts:", "ndots:", "timeout:"};
constexpr std::string_view domain_name = keyword_names[1];

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Filters characters only, so the text handed to on_nameserver need not be a valid address: "::::"
// is reported as it stands.
bool is_address_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.' || c == '%' || c == '[' || c == ']';
}

} // namespace

resolvconf_parser_t::resolvconf_parser_t(callback_t& receiver) : receiver_(receiver) {}

void resolvconf_parser_t::feed(const char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) step(data[i]);
}

void resolvconf_parser_t::finish() { end_line(); }

void resolvconf_parser_t::step(char c) {
  if (c == '\n') {
    end_line();
    return;
  }
  // Comes before the pending_ test: the blank after a held "domain" must complete the keyword
  // here, which drops the held address instead of reporting it.
  if (scanning_ && track(c)) return;
  if (pending_ != 0) {
    if (pending_ < domain_name.size() && c == domain_name[pending_]) {
      ++pending_;
      return;
    }
    // The held bytes turned out not to spell "domain ". When "og" follows "2::d", the o sets
    // pending_ to 2, the g is not an m, and "2::d" is reported.
    report_pending();
  }
  dispatch(c);
}

// Feeds one byte of a scanned stretch of the line. Returns true when the byte
// is a blank that completes a keyword: whatever value was being read is then
// dropped and the keyword's item begins.
bool resolvconf_parser_t::track(char c) {
  if (!is_blank(c)) {
    if (tail_size_ == sizeof tail_) {
      // Slides the window by one byte; ten bytes are enough for the longest keyword, "nameserver".
      std::memmove(tail_, tail_ + 1, sizeof tail_ - 1);
      --tail_size_;
    }
    tail_[tail_size_++] = c;
    return false;
  }
  const std::string_view tail(tail_, tail_size_);
  // Emptied on every blank, matched or not, so a keyword cannot span two words. The view keeps its
  // own length and still sees the bytes.
  tail_size_ = 0;
  for (std::size_t k = 0; k < std::size(keyword_names); ++k) {
    if (!tail.ends_with(keyword_names[k])) continue;
    text_.clear();
    words_.clear();
    in_word_ = false;
    pending_ = 0;
    keyword_ = static_cast<keyword_t>(k);
    state_ = state_t::blanks;
    return true;
  }
  return false;
}

void resolvconf_parser_t::dispatch(char c) {
  switch (state_) {
  case state_t::line_start:
    state_ = state_t::keyword;
    matched_ = 1;
    switch (c) {
    case 'n': keyword_ = keyword_t::nameserver; break;
    case 'd': keyword_ = keyword_t::domain; break;
    case 's': keyword_ = keyword_t::search; break;
    case 'o': keyword_ = keyword_t::options; break;
    default: state_ = state_t::skip_line; break;
    }
    break;

  case state_t::keyword: {
    const std::string_view name = keyword_names[static_cast<std::size_t>(keyword_)];
    // The name must be complete and followed by a blank, so "domains" skips the line.
    if (matched_ < name.size() && c == name[matched_])
      ++matched_;
    else if (matched_ == name.size() && is_blank(c))
      state_ = state_t::blanks;
    else
      state_ = state_t::skip_line;
    break;
  }

  case state_t::blanks:
    if (!is_blank(c)) start_value(c);
    break;

  case state_t::nameserver:
    if (is_address_char(c)) {
      text_.push_back(c);
    } else if (scanning_ && text_.back() == 'd' && c == 'o') {
      // The d already in text_ and this o are the first two bytes of "domain". No other keyword
      // starts with an address character, so only this one can overlap an address.
      pending_ = 2;
      state_ = state_t::rest;
    } else {
      report_value();
      enter_rest(c);
    }
    break;

  case state_t::domain:
    if (is_blank(c)) {
      report_value();
      enter_rest(c);
    } else {
      words_.back().push_back(c);
    }
    break;

  case state_t::search:
    if (is_blank(c)) {
      in_word_ = false;
    } else {
      if (!in_word_) words_.emplace_back();
      in_word_ = true;
      words_.back().push_back(c);
    }
    break;

  case state_t::option_name: {
    const std::string_view name = option_names[static_cast<std::size_t>(option_)];
    if (c != name[matched_]) {
      fail_item();
    } else if (++matched_ == name.size()) {
      state_ = state_t::option_digits;
      number_ = 0;
      digits_ = false;
    }
    break;
  }

  case state_t::option_digits:
    if (c >= '0' && c <= '9') {
      // Wraps modulo 2^32: no number in the file is an error.
      number_ = number_ * 10u + static_cast<std::uint32_t>(c - '0');
      digits_ = true;
    } else if (digits_) {
      report_value();
      enter_rest(c);
    } else {
      fail_item();
    }
    break;

  case state_t::skip_line:
  case state_t::rest:
    break;
  }
}

void resolvconf_parser_t::start_value(char c) {
  switch (keyword_) {
  case keyword_t::nameserver:
    if (!is_address_char(c)) {
      fail_item();
      return;
    }
    text_.assign(1, c);
    state_ = state_t::nameserver;
    break;
  case keyword_t::domain:
    words_.assign(1, std::string(1, c));
    state_ = state_t::domain;
    break;
  case keyword_t::search:
    // Takes the rest of the line, keywords included, wherever the item began.
    words_.assign(1, std::string(1, c));
    in_word_ = true;
    scanning_ = false;
    state_ = state_t::search;
    break;
  case keyword_t::options:
    state_ = state_t::option_name;
    matched_ = 1;
    switch (c) {
    case 'a': option_ = option_t::attempts; break;
    case 'n': option_ = option_t::ndots; break;
    case 't': option_ = option_t::timeout; break;
    default: fail_item(); break;
    }
    break;
  }
}

// A failed first item loses its line; a failed further item only stops being
// an item, and the scan goes on from the byte that failed it.
void resolvconf_parser_t::fail_item() { state_ = scanning_ ? state_t::rest : state_t::skip_line; }

// The byte that ended a value belongs to the rest of the line.
void resolvconf_parser_t::enter_rest(char c) {
  state_ = state_t::rest;
  if (scanning_) return; // already tracked
  scanning_ = true;
  tail_size_ = 0;
  // step() did not track this byte, as scanning was still off. With an empty tail it cannot
  // complete a keyword, so the result is ignored.
  track(c);
}

void resolvconf_parser_t::end_line() {
  switch (state_) {
  case state_t::nameserver:
  case state_t::domain:
    report_value();
    break;
  case state_t::search:
    if (!words_.empty()) report_value();
    break;
  case state_t::option_digits:
    if (digits_) report_value();
    break;
  default:
    break;
  }
  // A held address leaves state_ at rest, so the switch above reported nothing and the address is
  // reported once.
  if (pending_ != 0) report_pending();
  state_ = state_t::line_start;
  scanning_ = false;
  tail_size_ = 0;
  matched_ = 0;
  digits_ = false;
  in_word_ = false;
  text_.clear();
  words_.clear();
}

// Chooses the call by state_, so callers must report before they change it. Moved-from members are
// cleared because a move leaves their content unspecified.
void resolvconf_parser_t::report_value() {
  switch (state_) {
  case state_t::nameserver:
    receiver_.on_nameserver(std::move(text_));
    text_.clear();
    break;
  case state_t::domain:
  case state_t::search:
    receiver_.on_search(std::move(words_));
    words_.clear();
    break;
  case state_t::option_digits:
    switch (option_) {
    case option_t::attempts: receiver_.on_attempts(number_); break;
    case option_t::ndots: receiver_.on_ndots(number_); break;
    case option_t::timeout: receiver_.on_timeout(number_); break;
    }
    break;
  default:
    break;
  }
}

void resolvconf_parser_t::report_pending() {
  pending_ = 0;
  receiver_.on_nameserver(std::move(text_));
  text_.clear();
}

} // namespace vx::dns
