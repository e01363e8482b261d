/*
 * Turns a protobuf text file into a checked zt::VexaDConfig, where failures at opening, reading,
 * parsing or completeness throw, the parser's errors passing through a small collector.
 */
#include "orsad_peer/config_text.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>

namespace vx::testbed {

namespace {

class collector_t : public google::protobuf::io::ErrorCollector {
public:
  void AddError(int line, int column, const std::string& message) override
  {
    if (first.empty())
      first = std::to_string(line + 1) + ":" + std::to_string(column + 1) + ": " + message;
  }

  std::string first;
};

}  // namespace

zt::VexaDConfig read_config_text(const std::string& path)
{
  std::ifstream in(path);
  if (!in)
    throw std::runtime_error("Cannot open " + path);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad())
    throw std::runtime_error("Cannot read " + path);

  zt::VexaDConfig config;
  collector_t errors;
  google::protobuf::TextFormat::Parser parser;
  parser.RecordErrorsTo(&errors);
  // Lets missing required fields past the parser, so that the IsInitialized check below reports
  // them by name.
  parser.AllowPartialMessage(true);
  if (!parser.ParseFromString(text.str(), &config))
    throw std::runtime_error(path + ":" + errors.first);
  if (!config.IsInitialized())
    throw std::runtime_error(path + ": incomplete configuration: " + config.InitializationErrorString());
  return config;
}

}  // namespace vx::testbed
