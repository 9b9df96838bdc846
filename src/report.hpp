// The run report's fixed texts and the row of one backup, as pure texts.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "platform/process.hpp"

namespace backup {

// The run report's header box, in code page 437, without line ends.
inline constexpr std::size_t header_row_count = 7;
inline constexpr std::size_t header_row_width = 78;
const std::array<std::string, header_row_count>& header_rows();

// "MM/DD/YY" and "HH:MM:SS" of a clock reading.
std::string date_text(const platform::date_time& moment);
std::string time_text(const platform::date_time& moment);

// The report row of a backup made at moment, with its line end.
std::string report_row(const platform::date_time& moment);

}  // namespace backup
