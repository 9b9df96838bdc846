// The three files a run works on, all in the current directory, the note
// file that stands in for the backup's note where its file system keeps no
// notes with the file, and the name the log has while it is deleted.
#pragma once

#include <string_view>

namespace backup {

inline constexpr std::string_view source_log_name = "QM.LOG";
inline constexpr std::string_view backup_file_name = "QM1_LOG.001";
inline constexpr std::string_view report_name = "QM1_LOG.LOG";
inline constexpr std::string_view note_file_name = "QM1_LOG.NTE";
inline constexpr std::string_view set_aside_log_name = "QM1_LOG.DEL";

}  // namespace backup
