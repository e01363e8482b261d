#include "util/orsad.hpp"

namespace vx::util {

orsad_t::~orsad_t() = default;

}  // namespace vx::util
