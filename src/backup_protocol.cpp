// The log is deleted only once its whole text is on stable storage at the
// end of the backup, only if it is still the very file that was copied, and
// only while no other program has it open. A copy that fails on the way
// leaves the log as it was and cuts the backup back to its earlier length, so
// the next run's whole copy follows the earlier backups directly. From the
// start of a copy until the log is deleted the backup carries a note of the
// copy (copy_note), so that a run killed at any point leaves exactly one copy
// once the next run is done. tests/model/back_up.pml models these steps
// under the same names, for SPIN to exhaust: a change to a step here changes
// its step there too.
#include "backup_protocol.hpp"

#include <new>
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

// Copies what arrived in the log, and notes on disk that the copy is whole
// up to there. Past a note of a whole copy, the copy that goes on is noted
// first, so that a run killed in the middle leaves a note that covers every
// byte the backup gained.
copy_outcome copy_arrivals_and_note(log_copy& copy, copy_note& note, platform::file& log_file) {
    if (platform::failed(note.mark_continued(log_file, copy.text_end())))
        return copy_outcome::write_failed;
    copy_outcome outcome = copy.copy_arrivals();
    if (outcome == copy_outcome::copied && platform::failed(mark_complete(note, log_file, copy)))
        outcome = copy_outcome::write_failed;
    return outcome;
}

// The copy lives while the file it went into has a name, whichever: renamed
// away by a rotation, or linked elsewhere, it keeps the copy, and the log
// may go. A file left with no name (an editor's new file renamed over it,
// as sed -i does) or cut short since would take the copy with it.
bool backup_holds_the_copy(platform::file& backup, const copy_note& note) {
    auto described = backup.describe();
    auto named = backup.has_a_name();
    return described.ok() && named.ok() && named.value() &&
           described.value().size >= note.noted_length();
}

// A program whose open reached the log in the very moment of its deletion
// writes into the file set aside (or, where it could not be, the deleted
// file); what it has written there once the wait for it ends is read
// through this run's own descriptor and appended, however long arrivals
// were followed before, and noted as any other copy that goes on (the
// model's steps opened_in_the_deletion and wait_until_let_go). Only once
// that is noted and on disk does the file set aside lose its name, so that a
// run killed before finds it there. Where the note cannot be written the
// text is taken in all the same rather than lost with the deleted file,
// unless the file keeps a name, set aside, for a later run to take it in. A
// program still seen to hold the file once the wait ends may write more, so
// the file set aside then keeps its name too.
// False where the file set aside keeps its name, and with it the note that
// names it, for the next run to take in what this one could not.
bool take_in_late_arrivals(platform::deletion_hold& hold, log_copy& copy, copy_note& note,
                           platform::file& log_file) {
    if (hold.opened_in_the_deletion()) {
        const bool let_go = hold.wait_until_let_go();
        const bool noted = platform::succeeded(note.mark_continued(log_file, copy.text_end()));
        if (!noted && hold.is_set_aside()) return false;
        if (copy.copy_last_of_text() != copy_outcome::copied) {
            note.cut_back();
            return !hold.is_set_aside();
        }
        (void)note.mark_complete(log_file, copy.text_end(), copy.ended());
        if (!let_go && hold.is_set_aside()) return false;
    }
    return platform::succeeded(hold.remove_set_aside());
}

// The log goes only while it is held, holds nothing beyond what was copied
// and noted, and is still the very text that was copied, and only while the
// backup is still the file that holds the copy. The hold keeps other
// programs out, so it is kept short: text that arrived before it is copied
// and noted with the log let go, and the hold is tried again, a few times.
// Where a program that opens the held log only waits for it, the last try
// copies and notes under the hold, so that a logger that never pauses
// cannot keep the log from going; where its open fails, the log stays.
enum class deletion { kept, deleted, deleted_and_set_aside };

deletion delete_log(log_copy& copy, copy_note& note, platform::file& log_file,
                    platform::file& backup) {
    constexpr int rounds = 5;
    for (int round = 1; round <= rounds; ++round) {
        if (copy.stopped_early() || !backup_holds_the_copy(backup, note)) return deletion::kept;
        const bool copy_under_the_hold = round == rounds && platform::deletion_hold::others_wait();
        // Text seen to have arrived is copied before the log is held at all.
        if (!copy_under_the_hold && !copy.nothing_arrived()) {
            if (copy_arrivals_and_note(copy, note, log_file) == copy_outcome::copied) continue;
            note.cut_back();
            return deletion::kept;
        }
        auto hold = hold_log(log_file);
        if (!hold) return deletion::kept;
        if (!copy.nothing_arrived()) {
            if (!copy_under_the_hold) hold.reset();
            if (copy_arrivals_and_note(copy, note, log_file) != copy_outcome::copied) {
                note.cut_back();
                return deletion::kept;
            }
            if (!hold) continue;
        }
        if (copy.stopped_early() || copy.check_unchanged() != log_state::unchanged ||
            !note.ready_to_clear() || platform::failed(hold->set_aside(set_aside_log_name)))
            return deletion::kept;
        return take_in_late_arrivals(*hold, copy, note, log_file) ? deletion::deleted
                                                                  : deletion::deleted_and_set_aside;
    }
    return deletion::kept;
}

// The rest of a file set aside copied and noted whole; where that fails the
// backup is cut back, and the note kept so that it still names the file.
bool copied_and_noted(log_copy& copy, copy_note& note, platform::file& log_file) {
    if (copy.copy_last_of_text() == copy_outcome::copied &&
        platform::succeeded(mark_complete(note, log_file, copy)))
        return true;
    note.cut_back_keeping_the_note();
    return false;
}

}  // namespace

// A run killed while it deleted the log, or one that saw a program still
// hold the log as it ended, left the log set aside under a name of this
// program's own, with a note that names it; what a late opener wrote into
// it is past what the note says was copied. The note is judged as for any
// log, the rest copied and noted, and the file then deleted as a log is. A
// file of that name which the note does not name is not this program's,
// and is left as it is. Where this program's file stays, so must the note
// that names it: false then, and the run must not go on to a log, whose
// note would take its place. The model's take_in_set_aside has these steps.
bool take_in_set_aside_log(platform::file& backup) {
    auto opened = platform::open_for_reading(set_aside_log_name);
    if (!opened.ok()) return true;
    platform::file& log_file = opened.value();
    copy_note note(backup);
    auto named = note.names(log_file);
    if (!named.ok()) return false;
    if (!named.value()) return true;
    auto start = note.judge(log_file);
    if (!start.ok()) return false;
    try {
        log_copy copy(log_file, backup, start.value());
        if (platform::failed(note.mark_unfinished(start.value(), log_file))) return false;
        if (!copied_and_noted(copy, note, log_file)) return false;
        auto hold = platform::hold_for_deletion(set_aside_log_name, log_file);
        if (!hold.ok()) return false;
        // What a program that held the file until the hold wrote is taken
        // in under it, while further opens wait.
        if (!copy.nothing_arrived() &&
            (platform::failed(note.mark_continued(log_file, copy.text_end())) ||
             !copied_and_noted(copy, note, log_file)))
            return false;
        if (copy.check_unchanged() != log_state::unchanged || !note.ready_to_clear() ||
            platform::failed(hold.value().remove()))
            return false;
        if (take_in_late_arrivals(hold.value(), copy, note, log_file)) (void)note.clear();
        return true;
    } catch (const std::bad_alloc&) {
        note.cut_back_keeping_the_note();
        return false;
    }
}

// The steps, in order:
// 1. Judge the note an earlier run left: where this copy starts. All the
//    memory the copy needs is taken here, before anything is written.
// 2. Note on disk that this copy is under way; nothing is appended before.
//    A note that cannot be written stops the copy, unless no note can be
//    kept at all, and then only where the log may be deleted.
// 3. Copy the log's text up to its end, and flush it.
// 4. Copy what arrived meanwhile, flushing each time, until nothing does.
//    Text appended past a note of a whole copy (in step 7) is noted as a
//    copy under way first, and nothing is appended before that note is on
//    disk.
// 5. Note on disk that the copy is whole, and flush the directory.
//    A failure in steps 2 to 5 cuts the backup back to its earlier length.
// 6. Write the report's row, on disk.
// 7. Hold the log, so that no other program can reach it, and delete it if
//    nothing arrived, it is still the very text that was copied and the
//    note file, where there is one, is held for its deletion too; what
//    did arrive is copied and noted as in steps 4 and 5, and the hold tried
//    again. The log leaves its name first, renamed to a name of this
//    program's own, and leaves the disk only once what a late opener wrote
//    into it is copied and noted.
// 8. Clear the note once the log is gone; a log that stays keeps it, so
//    that the next run appends only what arrived since, but a read-only log
//    is copied whole by every run.
backup_outcome back_up(platform::file& log_file, platform::file& backup, text_output& log_out,
                       copy_observer* observer) {
    copy_note note(backup);
    auto start = note.judge(log_file);
    if (!start.ok()) return backup_outcome::write_failed;
    log_copy copy(log_file, backup, start.value(), observer);
    if (platform::failed(note.mark_unfinished(start.value(), log_file)))
        return backup_outcome::write_failed;
    // Memory that runs out on the way is a failed write, never the end of
    // the run.
    try {
        copy_outcome outcome = copy.copy_to_end_of_text();
        if (outcome == copy_outcome::copied) outcome = copy_arrivals_and_note(copy, note, log_file);
        if (outcome != copy_outcome::copied) {
            note.cut_back();
            return outcome_of_failed(outcome);
        }
        record(log_out);
        const deletion removed = delete_log(copy, note, log_file, backup);
        if (removed == deletion::deleted || (removed == deletion::kept && is_read_only(log_file)))
            (void)note.clear();
        return removed == deletion::kept ? backup_outcome::kept : backup_outcome::deleted;
    } catch (const std::bad_alloc&) {
        note.cut_back();
        return backup_outcome::write_failed;
    }
}

}  // namespace backup
