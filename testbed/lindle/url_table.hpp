#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "error.pb.h"

namespace vx::testbed {

// What the stand-in Lindle answers for one URL.
struct url_entry_t {
  std::vector<int> categories;
  std::string legal_url;
  zt::ErrorCode error = zt::EC_OK;
};

// URLs and their answers, read from text: one URL a line, then its
// categories as numbers joined by "," (or "-" for none), then optionally
// "legal=URL" and "error=CODE". "#" starts a comment line.
//
//   http://bad.example/      1,3
//   pirate.example           13   legal=http://shop.example/
//   broken.example           -    error=116
class url_table_t {
public:
  // Throws std::runtime_error naming the line of a mistake.
  static url_table_t parse(const std::string& text);
  static url_table_t read(const std::string& path);

  void add(std::string url, url_entry_t entry);
  // An unknown URL has no categories and no error.
  url_entry_t lookup(const std::string& url) const;
  std::size_t size() const { return entries_.size(); }

private:
  std::map<std::string, url_entry_t> entries_;
};

}  // namespace vx::testbed
