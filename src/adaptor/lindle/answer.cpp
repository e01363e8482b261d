/*
 * Turns the outcome of one URL check into the reply for a local client: a mapped error code alone,
 * or EC_OK with the found categories as a list.
 */
#include "adaptor/lindle/answer.hpp"

#include "cf/error.hpp"
#include "url_channel.pb.h"
#include "vx/channel/channel_provider.hpp"
#include "vx/channel/url/categories.hpp"

namespace vx::adaptor::lindle {

zt::ErrorCode failure_code(std::exception_ptr error)
{
  try {
    std::rethrow_exception(error);
  } catch (const channel::channel_provider_t::error_t&) {
    return zt::EC_NO_LINDLE;
  } catch (...) {
    return cf_error_code(error);
  }
}

lq::UrlResult check_answer(std::exception_ptr error, std::uint32_t categories, const std::string& legal_url,
                           std::uint32_t requested)
{
  lq::UrlResult result;
  if (error) {
    result.set_error(failure_code(error));
    return result;
  }
  result.set_error(zt::EC_OK);
  // Zero means no filter; otherwise found 6 with requested 3 leaves 2. The legal URL test below
  // sees the filtered mask.
  if (requested != 0) categories &= requested;
  *result.mutable_categories() = channel::url::mask_to_categories(categories);
  if ((categories & channel::url::OWNERS_NOTICE) != 0 && !legal_url.empty()) result.set_piracy_legal_url(legal_url);
  return result;
}

}  // namespace vx::adaptor::lindle
