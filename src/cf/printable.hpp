#pragma once

// The escaper is a library of its own (text/), free of the daemon's
// dependencies, so that the SSH library shares it.
#include "text/printable.hpp"
