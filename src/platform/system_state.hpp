// How an object of the platform layer keeps what one system needs of it
// (a lock's socket or mutexes, a hold's lease or handles) without the
// system's types appearing in the layer's headers.
#pragma once

#include <memory>

namespace platform {

// What one system keeps of an object of this layer: defined, and deleted,
// in that system's own file.
template <typename owner>
struct system_state;
template <typename owner>
struct system_state_deleter {
    void operator()(system_state<owner>* held) const;
};
template <typename owner>
using owned_system_state = std::unique_ptr<system_state<owner>, system_state_deleter<owner>>;

}  // namespace platform
