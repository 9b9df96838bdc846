// The log backup: the run report and the copy of the log onto the backup.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "platform.hpp"

namespace backup {

inline constexpr std::string_view source_log_name = "QM.LOG";
inline constexpr std::string_view backup_file_name = "QM1_LOG.001";
inline constexpr std::string_view report_name = "QM1_LOG.LOG";

// The run report's header box, in code page 437, without line ends.
inline constexpr std::size_t header_row_count = 7;
inline constexpr std::size_t header_row_width = 78;
const std::array<std::string, header_row_count>& header_rows();

// "MM/DD/YY" and "HH:MM:SS" of a clock reading.
std::string date_text(const platform::date_time& moment);
std::string time_text(const platform::date_time& moment);

// The report row of a backup made at moment, with its line end.
std::string report_row(const platform::date_time& moment);

// Empties the run report and writes its header.
void check_log();

// Appends the log to the backup, records it in the report, deletes the log
// and tells the operator how it went.
void log_1();

// What the last log_1 left undone, in the words of its console message
// (for instance "*** Error writing  QM1_LOG.001 *** QM.LOG has been kept");
// empty when it did its job or found no log to back up.
std::string_view failure_notice();

}  // namespace backup
