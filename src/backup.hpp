// The log backup: the run report and the copy of the log onto the backup.
// The report's texts are in report.hpp, the names of the three files and of
// the note file in file_names.hpp, the order of a backup's steps in
// backup_protocol.hpp.
#pragma once

#include <string_view>

#include "file_names.hpp"

namespace backup {

// Empties the run report and writes its header.
void check_log();

// Appends the log to the backup, records it in the report, deletes the log
// and tells the operator how it went.
void log_1();

// Tells the operator that another run held the directory through the whole
// wait, in place of check_log and log_1: nothing is touched.
void say_busy();

// What the last log_1 left undone, in the words of its console message
// (for instance "*** Error writing  QM1_LOG.001 *** QM.LOG has been kept"),
// or, for a log that is there but cannot be used, which the console calls
// not available, why (for instance "QM.LOG cannot be used: it is a
// directory"); empty when it did its job or found no log at all. Only the
// notices of a log's text that did not reach the backup begin with "***".
std::string_view failure_notice();

}  // namespace backup
