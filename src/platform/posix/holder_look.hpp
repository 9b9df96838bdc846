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

// A lease on a file of an overlay keeps away only the programs that open it
// through the overlay, not those that hold the file of its upper layer
// directly. So on an overlay this fails where the look above finds another
// holder of either; elsewhere, and where the look cannot be made or a process
// cannot be examined (in a container's PID namespace, say), it succeeds, and
// the lease is all there is.
[[nodiscard]] status no_holder_beside_the_lease(int fd);

}  // namespace platform::posix
