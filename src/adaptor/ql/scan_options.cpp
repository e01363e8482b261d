/*
 * Puts a client's scan request into the engine's terms, field by field, and maps its priority to
 * the engine's scale.
 */
#include "adaptor/ql/scan_options.hpp"

namespace vx::adaptor::ql {

zt::ScanOptions make_scan_options(const ::ql::ScanFileRequest& request)
{
  zt::ScanOptions options;
  // A getter returns the field's default when the client left it unset, so the engine sees each of
  // these options as set.
  options.set_scan_timeout_ms(request.scan_timeout_ms());
  options.set_cure(request.cure());
  options.set_heuristic_analysis(request.heuristic_analysis());
  options.set_packer_max_level(request.packer_max_level());
  options.set_archive_max_level(request.archive_max_level());
  options.set_mail_max_level(request.mail_max_level());
  options.set_container_max_level(request.container_max_level());
  options.set_max_compression_ratio(request.max_compression_ratio());
  options.set_max_size_to_extract(request.max_size_to_extract());
  options.set_info_interval_ms(request.info_interval_ms());
  options.set_shell_trace(request.shell_trace());
  options.set_list_clean_items(request.list_clean_items());
  options.set_report_component_info(request.report_component_info());
  return options;
}

// Spreads neighbouring priorities three apart: 1 gives 1, 2 gives 4, 3 gives 7.
std::int32_t to_priority(::ql::Priority priority) { return static_cast<std::int32_t>(priority) * 3 - 2; }

}  // namespace vx::adaptor::ql
