// What a run's work came to: what happened, how much it weighs in the
// journal, and the words of the notice that follows the farewell.
#pragma once

#include <string>

namespace backup {

// How much an outcome weighs. A notice is news only in the journal, where a
// night's run is otherwise silent; on a console or in a file the run's own
// messages have told it. A warning or an error follows the farewell wherever
// standard error goes.
enum class severity { none, notice, warning, error };

enum class what_happened {
    // The log's text is in the backup and the log is gone.
    backed_up,
    // The log's text is in the backup, but the log stayed.
    log_kept,
    // There is no log.
    no_log,
    // A log is there but cannot be used.
    log_unusable,
    // The backup could not be opened, or another run held it through the
    // whole wait: nothing was copied.
    backup_not_opened,
    // The log's text did not reach the backup, and the log stayed.
    copy_failed,
    // Memory ran out before the run could say how it went.
    cut_short,
};

[[nodiscard]] constexpr severity severity_of(what_happened what) {
    switch (what) {
        case what_happened::backed_up:
        case what_happened::cut_short:
            return severity::none;
        case what_happened::no_log:
            return severity::notice;
        case what_happened::log_kept:
        case what_happened::log_unusable:
            return severity::warning;
        case what_happened::backup_not_opened:
        case what_happened::copy_failed:
            return severity::error;
    }
    return severity::error;
}

struct run_outcome {
    what_happened what;
    // The notice's words, without the program's name; empty where the run
    // has nothing to add to what the console said.
    std::string notice;

    [[nodiscard]] severity weight() const { return severity_of(what); }
};

}  // namespace backup
