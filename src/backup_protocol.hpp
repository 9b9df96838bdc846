// The backup of one opened log onto the opened backup: the order of steps
// on which exactly one copy, and no lost line, rest.
#pragma once

#include "log_copy.hpp"
#include "platform.hpp"
#include "text_output.hpp"

namespace backup {

// How the backup of a log that was opened ended.
enum class backup_outcome { deleted, kept, read_failed, write_failed };

// Backs up log_file onto backup, writes the report's row to log_out once the
// copy is safe, and deletes the log where that is shown safe. An observer
// given is told of the copy's progress.
backup_outcome back_up(platform::file& log_file, platform::file& backup, text_output& log_out,
                       copy_observer* observer = nullptr);

// Takes in a log that an earlier run left set aside in its deletion, where
// the note on backup names it, and deletes it; leaves alone any other file
// of that name. Done before the log is opened. False where the file set
// aside is this program's and stays: the log must then be left for a later
// run.
[[nodiscard]] bool take_in_set_aside_log(platform::file& backup);

}  // namespace backup
