// The text of the progress line that a long copy shows on a terminal, as a
// pure text.
#pragma once

#include <cstdint>
#include <string>

namespace backup {

// An amount of bytes in binary units: "512 B", "1.2 GiB", "410 MiB", with
// one decimal below 10 of the unit.
std::string amount_text(std::uint64_t bytes);

// "kesta: 1.2 GiB of 3.4 GiB copied, 410 MiB/s".
std::string progress_text(std::uint64_t copied, std::uint64_t size, std::uint64_t bytes_per_second);

}  // namespace backup
