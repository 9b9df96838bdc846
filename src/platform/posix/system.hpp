// What the POSIX files of the platform layer share: a failure from errno,
// the one owner of a descriptor, and the few readings of a status or a
// number that more than one concern makes.
//
// Only the POSIX files of the platform layer include this.
#pragma once

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/owned_resource.hpp"
#include "platform/results.hpp"

namespace platform::posix {

// Read-only in the DOS sense is a mode without any of these.
inline constexpr mode_t write_bits = S_IWUSR | S_IWGRP | S_IWOTH;

inline error system_error(int number = errno) {
    return {std::error_code(number, std::generic_category())};
}

// A handle of the layer's headers is a descriptor.
inline int descriptor(std::intptr_t handle) { return static_cast<int>(handle); }

// A descriptor: -1, which a failed call gives, holds nothing.
struct descriptor_traits {
    using value_type = int;
    static int none() { return -1; }
    static bool valid(int fd) { return fd != -1; }
    // The descriptor is gone even when close reports EINTR.
    static bool close(int fd) { return ::close(fd) == 0 || errno == EINTR; }
};

using owned_descriptor = owned_resource<descriptor_traits>;

inline file_identity identity_from(const struct stat& status_buffer) {
    return file_identity{static_cast<std::uint64_t>(status_buffer.st_dev),
                         static_cast<std::uint64_t>(status_buffer.st_ino)};
}

// Reads a whole decimal number, and nothing else, from text: a name of
// digits alone, a field of a variable.
inline std::optional<std::uint64_t> whole_number(std::string_view text) {
    std::uint64_t number = 0;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || failure != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return number;
}

}  // namespace platform::posix
