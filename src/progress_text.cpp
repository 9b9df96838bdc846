// The text of the progress line.
#include "progress_text.hpp"

#include <array>
#include <string_view>

namespace backup {

std::string amount_text(std::uint64_t bytes) {
    constexpr std::array<std::string_view, 6> units{"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    constexpr std::uint64_t step = 1024;
    std::size_t unit = 0;
    std::uint64_t divisor = 1;
    while (unit + 1 < units.size() && bytes / divisor >= step) {
        divisor *= step;
        ++unit;
    }
    if (unit == 0) return std::to_string(bytes) + " B";
    // Rounded to tenths in whole numbers, so that the text never depends on
    // how a floating-point number is printed.
    const std::uint64_t tenths =
        bytes / divisor * 10 + (bytes % divisor * 10 + divisor / 2) / divisor;
    std::string text = tenths < 100
                           ? std::to_string(tenths / 10) + "." + std::to_string(tenths % 10)
                           : std::to_string((tenths + 5) / 10);
    text += ' ';
    text += units[unit];
    return text;
}

std::string progress_text(std::uint64_t copied, std::uint64_t size,
                          std::uint64_t bytes_per_second) {
    return "kesta: " + amount_text(copied) + " of " + amount_text(size) + " copied, " +
           amount_text(bytes_per_second) + "/s";
}

}  // namespace backup
