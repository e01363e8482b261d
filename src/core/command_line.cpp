/*
 * Answers a start from the shell: sets up a console log, parses the options and ends the process
 * in whichever branch applies. Help is tested first, then version, then the dump, so with several
 * switches given the earliest in that order wins. Those three exit with 0, a run without a switch
 * with 1.
 */
#include "core/command_line.hpp"

#include <cstdlib>
#include <exception>
#include <iostream>

#include <boost/program_options.hpp>

#include "application.pb.h"
#include "cf/log.hpp"
#include "cf/log_factory.hpp"
#include "core/exe_info.hpp"

namespace po = boost::program_options;

namespace {

// Unix style (grouped short options, long options abbreviated to any unique
// prefix) with long names matched regardless of case.
constexpr int parse_style = po::command_line_style::unix_style | po::command_line_style::long_case_insensitive;
// Pins the combined flag value, so that a Boost with other values fails to compile instead of
// quietly changing how options are read.
static_assert(parse_style == 2039);

}  // namespace

void cf_command_line(const char* program_name, const char* version, int argc, char** argv) {
  cf_log_threshold = 4;
  cf_log_install(cf_make_console_log());

  po::options_description visible("Command line options", po::options_description::m_default_line_length,
                                  po::options_description::m_default_line_length / 2);
  visible.add_options()
      ("help,h", po::bool_switch()->default_value(false), "print help message and exit")
      ("version,v", po::bool_switch()->default_value(false), "print version and exit");

  // The parser gets this wider set while help prints `visible`, which keeps dump-app-info accepted
  // but unlisted.
  po::options_description all("Command line options");
  all.add(visible);
  all.add_options()("dump-app-info", po::bool_switch()->default_value(false), "dump exe file info");

  po::variables_map vm;
  po::store(po::command_line_parser(argc, argv).options(all).style(parse_style).run(), vm);
  po::notify(vm);

  // The switches default to false, so the entry exists even when the option was not given and
  // as<bool>() has a value to read.
  if (vm["help"].as<bool>()) {
    std::cout << visible << std::endl;
    std::exit(0);
  }
  if (vm["version"].as<bool>()) {
    std::cout << program_name << ' ' << version << std::endl;
    std::exit(0);
  }
  if (vm["dump-app-info"].as<bool>()) {
    zt::AppExeInfo info;
    try {
      info = cf_make_exe_info(version, argc, argv);
    } catch (const std::exception&) {
      // A failure still prints a record, the default one, and exits with 0; the exit status does
      // not tell the two cases apart.
      info.CopyFrom(zt::AppExeInfo::default_instance());
    }
    cf_print_json(std::cout, info) << std::endl;
    std::exit(0);
  }
  std::cout << "Cannot run standalone. See " << program_name << "(1) for details." << std::endl;
  std::exit(1);
}
