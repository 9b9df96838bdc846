// The one owner of a system resource that must be closed, a descriptor or a
// handle, written once for every system: each system's traits say which
// value holds nothing, which values are open, and how one is closed.
#pragma once

#include <utility>

namespace platform {

// Closes what it holds when it goes out of scope, unless released first.
template <typename traits>
class owned_resource {
public:
    using value_type = typename traits::value_type;

    owned_resource() = default;
    explicit owned_resource(value_type held) : held_(held) {}
    owned_resource(owned_resource&& other) noexcept : held_(other.release()) {}
    owned_resource& operator=(owned_resource&& other) noexcept {
        if (this != &other) {
            (void)close();
            held_ = other.release();
        }
        return *this;
    }
    owned_resource(const owned_resource&) = delete;
    owned_resource& operator=(const owned_resource&) = delete;
    ~owned_resource() { (void)close(); }

    [[nodiscard]] value_type get() const { return held_; }
    [[nodiscard]] bool valid() const { return traits::valid(held_); }
    [[nodiscard]] value_type release() { return std::exchange(held_, traits::none()); }
    // Whether it closed, the system's last error saying why not; one that
    // holds nothing closes at once. Either way it holds nothing after, so
    // that nothing is closed twice.
    bool close() { return !valid() || traits::close(release()); }

private:
    value_type held_ = traits::none();
};

}  // namespace platform
