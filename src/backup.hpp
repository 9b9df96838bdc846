// The log backup: the run report and the copy of the log onto the backup.
// The report's texts are in report.hpp, the names of the three files and of
// the note file in file_names.hpp, the order of a backup's steps in
// backup_protocol.hpp, what a run came to in run_outcome.hpp.
#pragma once

#include "file_names.hpp"
#include "run_outcome.hpp"

namespace backup {

// Empties the run report and writes its header.
void check_log();

// Appends the log to the backup, records it in the report, deletes the log
// and tells the operator how it went. What it left undone is in the
// outcome's notice in the words of its console message (for instance
// "*** Error writing  QM1_LOG.001 *** QM.LOG has been kept"); a log that is
// there but cannot be used, which the console calls not available, is named
// there with the reason ("QM.LOG cannot be used: it is a directory"), and a
// log that is not there with the directory it is missing from.
[[nodiscard]] run_outcome log_1();

// Tells the operator that another run held the directory through the whole
// wait, in place of check_log and log_1: nothing is touched.
[[nodiscard]] run_outcome say_busy();

}  // namespace backup
