// The log is deleted only once its whole text is on stable storage at the
// end of the backup, only if it is still the very file that was copied, and
// only while no other program has it open. A copy that fails on the way
// leaves the log as it was and cuts the backup back to its earlier length, so
// the next run's whole copy follows the earlier backups directly. From the
// start of a copy until the log is deleted the backup carries a note of the
// copy (copy_note), so that a run killed at any point leaves exactly one copy
// once the next run is done.
#include "back_up.hpp"

#include <optional>

#include "copy_note.hpp"
#include "file_names.hpp"
#include "log_copy.hpp"
#include "report.hpp"

namespace backup {
namespace {

backup_outcome outcome_of_failed(copy_outcome outcome) {
    return outcome == copy_outcome::read_failed ? backup_outcome::read_failed
                                                : backup_outcome::write_failed;
}

// Held, the log can gain no more text from another program. A log that
// another program keeps open cannot be held, and stays.
std::optional<platform::deletion_hold> hold_log(platform::file& log_file) {
    auto held = platform::hold_for_deletion(source_log_name, log_file);
    if (!held.ok()) return std::nullopt;
    return std::move(held.value());
}

bool is_read_only(platform::file& log_file) {
    auto described = log_file.describe();
    return !described.ok() || described.value().read_only;
}

// A new or recently made backup's directory entry must be durable before the
// log goes, and a run cannot tell whether an earlier, killed run flushed it.
// The report's entry, which check_log made, is flushed with it.
platform::status mark_complete(copy_note& note, platform::file& log_file, const log_copy& copy) {
    if (auto failure = note.mark_complete(log_file, copy.text_end(), copy.ended());
        platform::failed(failure))
        return failure;
    return platform::flush_current_directory();
}

// The report's row is on disk before the log goes.
void record(text_output& log_out) {
    log_out << report_row(platform::local_time());
    log_out.flush_to_disk();
}

}  // namespace

// The steps, in order:
// 1. Judge the note an earlier run left: where this copy starts.
// 2. Note on disk that this copy is under way; nothing is appended before.
// 3. Copy the log's text up to its end, and flush it.
// 4. Copy what arrived meanwhile, flushing each time, until nothing does.
// 5. Hold the log for its deletion, so that no other program can reach it,
//    and copy what arrived before the hold.
// 6. Note on disk that the copy is whole, and flush the directory.
//    A failure in steps 2 to 6 cuts the backup back to its earlier length.
// 7. Write the report's row, on disk.
// 8. Delete the log, if it is held and still the very text that was copied.
// 9. Clear the note once the log is gone; a log that stays keeps it, so
//    that the next run appends only what arrived since, but a read-only log
//    is copied whole by every run.
backup_outcome back_up(platform::file& log_file, platform::file& backup, text_output& log_out) {
    copy_note note(backup);
    auto start = note.judge(log_file);
    if (!start.ok() || platform::failed(note.mark_unfinished(start.value(), log_file)))
        return backup_outcome::write_failed;
    log_copy copy(log_file, backup, start.value());
    copy_outcome outcome = copy.copy_to_end_of_text();
    if (outcome == copy_outcome::copied) outcome = copy.copy_arrivals();
    std::optional<platform::deletion_hold> hold =
        outcome == copy_outcome::copied && !copy.seen_changed() ? hold_log(log_file) : std::nullopt;
    if (hold) outcome = copy.copy_arrivals();
    if (outcome == copy_outcome::copied && platform::failed(mark_complete(note, log_file, copy)))
        outcome = copy_outcome::write_failed;
    if (outcome != copy_outcome::copied) {
        note.cut_back();
        return outcome_of_failed(outcome);
    }
    record(log_out);
    const bool removed = hold && copy.check_unchanged() == log_state::unchanged &&
                         platform::succeeded(hold->remove());
    hold.reset();
    if (removed || is_read_only(log_file)) (void)note.clear();
    return removed ? backup_outcome::deleted : backup_outcome::kept;
}

}  // namespace backup
