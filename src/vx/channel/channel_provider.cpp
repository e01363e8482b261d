/*
 * Builds the error that providers fail with: the text goes to std::runtime_error, the optional
 * system code is kept beside it.
 */
#include "vx/channel/channel_provider.hpp"

namespace vx::channel {

channel_provider_t::error_t::error_t(const std::string& text, std::optional<boost::system::error_code> code)
    : std::runtime_error(text), code_(code)
{
}

channel_provider_t::error_t::error_t(const char* text, std::optional<boost::system::error_code> code)
    : std::runtime_error(text), code_(code)
{
}

channel_provider_t::~channel_provider_t() = default;

}  // namespace vx::channel
