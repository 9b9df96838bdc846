// The look through /proc for another process that has a file open, which a
// hold for deletion makes where the system grants no lease.
//
// Only the POSIX files of the platform layer include this.
#pragma once

#include "platform/results.hpp"

namespace platform::posix {

// Succeeds only where every process could be examined and none but this
// one, through descriptor fd alone, has the file open; otherwise fails with
// std::errc::device_or_resource_busy.
[[nodiscard]] status no_other_holder(int fd);

}  // namespace platform::posix
