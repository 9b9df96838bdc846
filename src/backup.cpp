// The two steps of a run's work: check_log empties the run report and
// writes its header, and log_1 backs up the log.
//
// The log is deleted only once its whole text is on stable storage at the
// end of the backup, only if it is still the very file that was copied, and
// only while no other program has it open. A copy that fails on the way
// leaves the log as it was and cuts the backup back to its earlier length, so
// the next run's whole copy follows the earlier backups directly. From the
// start of a copy until the log is deleted the backup carries a note of the
// copy (append_note), so that a run killed at any point leaves exactly one
// copy once the next run is done.
#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "KESTA.hpp"
#include "append_note.hpp"
#include "backup.hpp"
#include "dos_text.hpp"
#include "file_roles.hpp"
#include "report.hpp"
#include "text_output.hpp"

namespace backup {
namespace {

constexpr std::size_t copy_buffer_size = std::size_t{256} * 1024;

// The backup is sent on its way to the disk every so many bytes, so that the
// disk works while the copy goes on rather than only in the final flush.
constexpr std::uint64_t flush_ahead_size = std::uint64_t{8} * 1024 * 1024;

enum class copy_outcome { copied, log_changed, read_failed, write_failed };

bool copy_stands(copy_outcome outcome) {
    return outcome == copy_outcome::copied || outcome == copy_outcome::log_changed;
}

// The copy of one log onto the backup, from a given place in the log.
class log_copy {
public:
    log_copy(platform::file& in_fp1, platform::file& out_fp1, const copy_start& start)
        : in_fp1_(in_fp1),
          out_fp1_(out_fp1),
          input_(copy_buffer_size),
          scratch_(dos_text::copier::output_room(copy_buffer_size)),
          start_(start.log_offset),
          text_end_(start.log_offset),
          text_ended_(start.text_ended) {}

    // Appends the log's text, up to its end as it is now, and flushes it.
    copy_outcome copy_to_end_of_text() {
        std::uint64_t copied = 0;
        if (copy_outcome outcome = copy_what_is_there(copied); outcome != copy_outcome::copied)
            return outcome;
        return flush();
    }

    // Copies whatever arrived in the log since the last flush, flushing each
    // time, as long as something did. Stops without copying more as soon as
    // the log is no longer the text that was being copied.
    copy_outcome copy_arrivals() {
        for (;;) {
            if (ended()) return copy_outcome::copied;
            if (copy_outcome check = check_unchanged(); check != copy_outcome::copied) return check;
            std::uint64_t copied = 0;
            if (copy_outcome outcome = copy_what_is_there(copied); outcome != copy_outcome::copied)
                return outcome;
            if (copied == 0) return copy_outcome::copied;
            if (copy_outcome outcome = flush(); outcome != copy_outcome::copied) return outcome;
        }
    }

    // Whether the log still holds, where it was read, what the copy read:
    // not cut short, the same where the copy began and just before the end
    // of what was read, and, where a Ctrl-Z ended the text, that Ctrl-Z, so
    // that no text written over it is lost.
    copy_outcome check_unchanged() {
        auto size = in_fp1_.describe();
        if (!size.ok()) return copy_outcome::read_failed;
        if (size.value().size < text_end_) return copy_outcome::log_changed;
        if (copy_outcome outcome = compare(start_, head_); outcome != copy_outcome::copied)
            return outcome;
        if (ended()) {
            if (copy_outcome outcome = compare(text_end_, end_mark);
                outcome != copy_outcome::copied)
                return outcome;
        }
        // A short copy's end lies within its start, which was just compared.
        if (text_end_ - start_ <= head_.size()) return copy_outcome::copied;
        return compare(text_end_ - tail_.size(), tail_);
    }

    // Where the text copied so far ends in the log: how far it was read, or
    // the place of the Ctrl-Z that ended it.
    [[nodiscard]] std::uint64_t text_end() const { return text_end_; }
    [[nodiscard]] bool ended() const { return text_ended_ || copier_.ended(); }

private:
    copy_outcome copy_what_is_there(std::uint64_t& copied) {
        const std::span<std::byte> input = input_.bytes();
        while (!ended()) {
            auto read = in_fp1_.read_at(text_end_, input);
            if (!read.ok()) return copy_outcome::read_failed;
            if (read.value() == 0) break;
            const std::span<const std::byte> raw = input.first(read.value());
            auto text = copier_.translate(raw, scratch_.bytes());
            remember(raw.first(copier_.taken()));
            copied += copier_.taken();
            if (platform::failed(out_fp1_.write_all(text))) return copy_outcome::write_failed;
            unflushed_ += text.size();
            if (unflushed_ >= flush_ahead_size) {
                if (platform::failed(out_fp1_.start_flush())) return copy_outcome::write_failed;
                unflushed_ = 0;
            }
        }
        return copy_outcome::copied;
    }

    copy_outcome flush() {
        if (platform::failed(out_fp1_.flush_to_disk())) return copy_outcome::write_failed;
        unflushed_ = 0;
        return copy_outcome::copied;
    }

    // Raw text of the log, sample_size bytes of it, is kept from where the
    // copy began and from just before the point it has reached. A log that
    // was only appended to still holds it where it was read; one that was
    // cut short and written anew, in place or by a new file renamed over it,
    // almost never does.
    void remember(std::span<const std::byte> raw) {
        if (head_.size() < sample_size) {
            const auto wanted = raw.first(std::min(sample_size - head_.size(), raw.size()));
            head_.insert(head_.end(), wanted.begin(), wanted.end());
        }
        if (raw.size() >= sample_size) tail_.clear();
        const auto kept = raw.last(std::min(raw.size(), sample_size));
        tail_.insert(tail_.end(), kept.begin(), kept.end());
        if (tail_.size() > sample_size)
            tail_.erase(tail_.begin(),
                        tail_.begin() + static_cast<std::ptrdiff_t>(tail_.size() - sample_size));
        text_end_ += raw.size();
    }

    static inline const std::vector<std::byte> end_mark{dos_text::end_of_text};

    copy_outcome compare(std::uint64_t offset, const std::vector<std::byte>& sample) {
        std::array<std::byte, sample_size> found{};
        auto read = in_fp1_.read_at(offset, std::span(found).first(sample.size()));
        if (!read.ok()) return copy_outcome::read_failed;
        return read.value() == sample.size() &&
                       std::equal(sample.begin(), sample.end(), found.begin())
                   ? copy_outcome::copied
                   : copy_outcome::log_changed;
    }

    platform::file& in_fp1_;
    platform::file& out_fp1_;
    platform::transfer_buffer input_;
    platform::transfer_buffer scratch_;
    dos_text::copier copier_;
    const std::uint64_t start_;
    std::uint64_t unflushed_ = 0;
    std::uint64_t text_end_;
    const bool text_ended_;
    std::vector<std::byte> head_;
    std::vector<std::byte> tail_;
};

platform::error refused() { return {std::make_error_code(std::errc::file_exists)}; }

// Closes the backup and deletes it if it is empty. It is opened again for
// reading to be held, since a handle open for writing would keep even this
// run from holding it; the file held must be the one that was opened.
void close_and_remove_if_empty(platform::file& out_fp1) {
    auto described = out_fp1.describe();
    (void)out_fp1.close();
    if (!described.ok() || described.value().size != 0) return;
    auto reopened = platform::open_for_reading(backup_file_name);
    if (!reopened.ok()) return;
    auto found = reopened.value().describe();
    if (!found.ok() || found.value().identity != described.value().identity) return;
    auto hold = platform::hold_for_deletion(backup_file_name, reopened.value());
    if (!hold.ok()) return;
    auto still = reopened.value().describe();
    if (still.ok() && still.value().size == 0) (void)hold.value().remove();
}

// How the backup of a log that was opened ended.
enum class backup_outcome { deleted, kept, read_failed, write_failed };

backup_outcome failed_copy(copy_outcome outcome) {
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
copy_outcome mark_complete(append_note& note, platform::file& log_file, const log_copy& copy) {
    if (platform::failed(note.mark_complete(log_file, copy.text_end(), copy.ended())) ||
        platform::failed(platform::flush_current_directory()))
        return copy_outcome::write_failed;
    return copy_outcome::copied;
}

// The report's row is on disk before the log goes.
void record(text_output& log_out) {
    log_out << report_row(platform::local_time());
    log_out.flush_to_disk();
}

// The log goes as soon as its copy is safe, and only if it is still the very
// file that was copied, whole.
bool delete_if_unchanged(std::optional<platform::deletion_hold>& hold, copy_outcome outcome,
                         log_copy& copy) {
    return hold && outcome == copy_outcome::copied &&
           copy.check_unchanged() == copy_outcome::copied && platform::succeeded(hold->remove());
}

// The backup of one opened log onto the opened backup, from judging the note
// an earlier run left to clearing this run's own. Nothing is appended before
// the note of this copy is on disk.
backup_outcome back_up(platform::file& log_file, platform::file& backup, text_output& log_out) {
    append_note note(backup);
    auto start = note.judge(log_file);
    if (!start.ok() || platform::failed(note.mark_unfinished(start.value(), log_file)))
        return backup_outcome::write_failed;
    log_copy copy(log_file, backup, start.value());
    copy_outcome outcome = copy.copy_to_end_of_text();
    if (outcome == copy_outcome::copied) outcome = copy.copy_arrivals();
    auto hold = outcome == copy_outcome::copied ? hold_log(log_file) : std::nullopt;
    if (hold) outcome = copy.copy_arrivals();
    if (copy_stands(outcome)) outcome = mark_complete(note, log_file, copy);
    if (!copy_stands(outcome)) {
        note.cut_back();
        return failed_copy(outcome);
    }
    record(log_out);
    const bool removed = delete_if_unchanged(hold, outcome, copy);
    hold.reset();
    // The note lives as long as the log it describes is there, however it
    // came to stay, so that the next run appends only what arrived since. A
    // read-only log is copied whole by every run.
    if (removed || is_read_only(log_file)) (void)note.clear();
    return removed ? backup_outcome::deleted : backup_outcome::kept;
}

std::string last_failure;

std::string joined(std::initializer_list<std::string_view> pieces) {
    std::string text;
    for (std::string_view piece : pieces) text += piece;
    return text;
}

// Tells what the run left undone: on the console after lead, its first line
// there and each later one indented, and all of them on one line for the
// notice that follows the farewell.
void say_undone(text_output& console, std::string_view lead,
                std::initializer_list<std::string_view> lines) {
    last_failure.clear();
    for (std::string_view line : lines) {
        const bool first = last_failure.empty();
        console.write({first ? lead : "\t\t", line, "\n"});
        if (!first) last_failure += ' ';
        last_failure += line;
    }
}

void say_copy_failed(text_output& console, backup_outcome outcome) {
    const bool reading = outcome == backup_outcome::read_failed;
    const std::string headline = joined({reading ? "*** Error reading " : "*** Error writing ", " ",
                                         reading ? source_log_name : backup_file_name, " ***"});
    const std::string kept = joined({source_log_name, " ", "has been kept"});
    say_undone(console, "\t\n\n", {headline, kept});
}

}  // namespace

void check_log() {
    // The report is emptied only once it is known to be neither the log, the
    // backup nor the note file under a second name.
    auto opened = platform::open_for_rewriting(report_name);
    if (opened.ok() &&
        (is_one_of(opened.value(), {source_log_name, backup_file_name, note_file_name}) ||
         platform::failed(opened.value().truncate(0))))
        opened = refused();
    text_output check_log = text_output::on_file(std::move(opened));
    for (const std::string& row : header_rows()) check_log << row << "\n";
    check_log.close();
}

void log_1() {
    last_failure.clear();
    // Runs that share the backup, through this directory or another, take
    // turns from here on, so the log is opened only once this run has its
    // turn; a run that cannot wait for its turn leaves the backup alone. A
    // new backup is its owner's alone until it has the log's access.
    auto out_fp1 = platform::open_for_appending(backup_file_name, platform::new_file::owner_only);
    if (out_fp1.ok() && platform::failed(out_fp1.value().wait_for_lock())) out_fp1 = refused();
    auto in_fp1 = platform::open_for_reading(source_log_name);
    auto report_file = platform::open_for_appending(report_name);
    if (report_file.ok() && ((in_fp1.ok() && same_file(report_file.value(), in_fp1.value())) ||
                             (out_fp1.ok() && same_file(report_file.value(), out_fp1.value())) ||
                             is_one_of(report_file.value(), {note_file_name})))
        report_file = refused();
    text_output log_out = text_output::on_file(std::move(report_file));
    text_output console = text_output::console();

    if (!in_fp1.ok()) {
        console.write({"\n\n", "\t\t", source_log_name, " ", "is not available\n"});
        // A note left over names a log that is gone.
        if (out_fp1.ok()) append_note(out_fp1.value()).clear_left_over();
        if (out_fp1.ok()) close_and_remove_if_empty(out_fp1.value());
        log_out.close();
        return;
    }
    if (!out_fp1.ok() || same_file(in_fp1.value(), out_fp1.value())) {
        say_undone(console, "\t\n\n",
                   {joined({"*** Error opening ", " ", backup_file_name, " ***"})});
        return;
    }

    // A backup that cannot be given the log's access is only narrower than
    // intended, and the copy goes ahead.
    if (out_fp1.value().created()) (void)out_fp1.value().take_access_of(in_fp1.value());
    const backup_outcome outcome = back_up(in_fp1.value(), out_fp1.value(), log_out);
    // Once the copy is on disk and noted as whole, a failed close loses
    // nothing; the next run finds the note if it could not be cleared.
    (void)out_fp1.value().close();
    (void)in_fp1.value().close();
    if (outcome == backup_outcome::read_failed || outcome == backup_outcome::write_failed) {
        say_copy_failed(console, outcome);
        return;
    }
    console << "\n\n";
    console.write({"\t\t", "Processing QUILLMARSH logs...........", "\n"});
    console.write({"\t\t", source_log_name, " ", "Backed up to: ", " ", backup_file_name, "\n"});
    log_out.close();
    clear_sc();
    if (outcome == backup_outcome::deleted)
        console.write({"\n\n\n\n\n\n\n\n", "\t\tQM.LOG has now been deleted....\n"});
    else
        say_undone(console, "\t\n", {"Could not remove QM.LOG"});
}

std::string_view failure_notice() { return last_failure; }

}  // namespace backup
