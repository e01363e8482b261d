/*
 * Defines the URL channel's type and its trace switch, initially off.
 */
#include "vx/channel/url/channel_type.hpp"

#include "ssh/extension_domain.hpp"

namespace vx::channel::url {

const channel_type_t channel_type{zt::ssh::extension_name("url"), 1, 0};

bool debug_ipc = false;

}  // namespace vx::channel::url
