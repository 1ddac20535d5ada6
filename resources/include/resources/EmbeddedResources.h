// The resource module built into the executable.
#pragma once

#include "platform/resources/Resources.h"

namespace resources {

const platform::ResourceModule& embedded();

} // namespace resources
