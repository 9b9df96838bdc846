// How a run judges the note an earlier run left on the backup, on real files
// in a scratch directory: where its copy of the log starts, and what it cuts
// off the backup. Each case lays out a log, a backup and a note, written
// through the note's own store, as an earlier run would have left them and as
// someone may have changed them since. The expected starts follow from the
// rule that a note is trusted only as far as the backup's bytes prove it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "copy_note.hpp"
#include "dos_model.hpp"
#include "file_names.hpp"
#include "note_record.hpp"
#include "note_store.hpp"
#include "platform.hpp"

namespace {

using backup::backup_file_name;
using backup::source_log_name;

// Lines of the same length, numbered from first to last, with line_end.
std::string numbered_lines(int first, int last, std::string_view line_end = "\r\n") {
    std::string lines;
    for (int number = first; number <= last; ++number) {
        std::string digits = std::to_string(number);
        lines += "line " + std::string(4 - digits.size(), '0') + digits;
        lines += line_end;
    }
    return lines;
}

// What the backup held before the earlier run.
const std::string earlier = "an earlier copy\r\n";
// A log of DOS text, its own text, long enough that the samples taken at
// its two ends do not meet: each line lies in at most one of them.
const std::string dos_log = numbered_lines(1, 1000);
constexpr std::uint64_t line_length = 11;
// What an earlier run copied of a log that stayed, and what arrived since.
const std::string first_part = numbered_lines(1, 600);
const std::string arrivals = numbered_lines(601, 1000);
// A log of bare LF lines, whose text has CR LF line ends.
const std::string lf_log = numbered_lines(1, 1000, "\n");
// A log whose text a Ctrl-Z ends before the file does.
const std::string ended_log = dos_log + "\x1A" + "after the end\r\n";
const std::string other_program_line = "another program's line\r\n";

std::filesystem::path as_path(std::string_view name) { return std::filesystem::path(name); }

void write_file(std::string_view name, std::string_view bytes) {
    std::ofstream out(as_path(name), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    ASSERT_TRUE(out) << "could not write " << name;
}

void append_file(std::string_view name, std::string_view bytes) {
    std::ofstream out(as_path(name), std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    ASSERT_TRUE(out) << "could not append to " << name;
}

// Writes bytes over the file's own from offset on, as an editor saving in
// place does.
void overwrite_at(std::string_view name, std::uint64_t offset, std::string_view bytes) {
    std::fstream out(as_path(name), std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    ASSERT_TRUE(out) << "could not write into " << name;
}

void cut_to(std::string_view name, std::uint64_t length) {
    std::error_code failure;
    std::filesystem::resize_file(as_path(name), length, failure);
    ASSERT_FALSE(failure) << "could not cut " << name << ": " << failure.message();
}

// Gives the file a modification time an hour later than it has, so that
// even a coarse clock tells the two apart.
void touch_later(std::string_view name) {
    std::error_code failure;
    const auto modified = std::filesystem::last_write_time(as_path(name), failure);
    ASSERT_FALSE(failure) << failure.message();
    std::filesystem::last_write_time(as_path(name), modified + std::chrono::hours(1), failure);
    ASSERT_FALSE(failure) << "could not set the time of " << name << ": " << failure.message();
}

std::optional<std::string> read_file(std::string_view name) {
    std::ifstream in(as_path(name), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::span<const std::byte> as_bytes(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

std::string message(const platform::error& failure) { return failure.code.message(); }

void lay_out(std::string_view log, std::string_view backup) {
    ASSERT_NO_FATAL_FAILURE(write_file(source_log_name, log));
    ASSERT_NO_FATAL_FAILURE(write_file(backup_file_name, backup));
}

// Checks, through the note's store, that the backup carries one of the
// program's own notes, at the stage wanted.
void expect_note_at(backup::note_record::stage wanted, platform::file& backup,
                    platform::file& log) {
    backup::note_store store(backup);
    auto text = store.read(log);
    ASSERT_TRUE(text.ok()) << message(text.failure());
    ASSERT_TRUE(text.value().has_value()) << "the earlier run left no note";
    const auto record = backup::parse_note(*text.value());
    ASSERT_TRUE(record.has_value()) << "the earlier run left no note of its own: " << *text.value();
    ASSERT_EQ(record->state, wanted) << *text.value();
}

// Where a finished copy's text ends in the log.
struct copied_to {
    std::uint64_t text_end;
    bool text_ended;
};

// An earlier run that began its copy of the log at start and appended
// appended, through the note and the backup's handle as a run does. Where
// finished is given it noted the copy whole and the log stayed (another
// program held it open); otherwise it was killed before it finished.
void earlier_run(const backup::copy_start& start, std::string_view appended,
                 std::optional<copied_to> finished = std::nullopt) {
    auto backup = platform::open_for_appending(backup_file_name, platform::new_file::owner_only);
    ASSERT_TRUE(backup.ok()) << message(backup.failure());
    auto log = platform::open_for_reading(source_log_name);
    ASSERT_TRUE(log.ok()) << message(log.failure());
    {
        backup::copy_note note(backup.value());
        const platform::status marked = note.mark_unfinished(start, log.value());
        ASSERT_FALSE(marked) << message(*marked);
        const platform::status written = backup.value().write_all(as_bytes(appended));
        ASSERT_FALSE(written) << message(*written);
        if (finished) {
            const platform::status whole =
                note.mark_complete(log.value(), finished->text_end, finished->text_ended);
            ASSERT_FALSE(whole) << message(*whole);
        }
    }
    ASSERT_NO_FATAL_FAILURE(expect_note_at(
        finished ? backup::note_record::stage::complete : backup::note_record::stage::unfinished,
        backup.value(), log.value()));
    EXPECT_FALSE(backup.value().close());
}

// A note of text, put where the backup's note is kept.
void leave_note(std::string_view text) {
    auto backup = platform::open_for_appending(backup_file_name, platform::new_file::owner_only);
    ASSERT_TRUE(backup.ok()) << message(backup.failure());
    auto log = platform::open_for_reading(source_log_name);
    ASSERT_TRUE(log.ok()) << message(log.failure());
    backup::note_store store(backup.value());
    const platform::status written = store.write(text, log.value());
    ASSERT_FALSE(written) << message(*written);
    auto found = store.read(log.value());
    ASSERT_TRUE(found.ok() && found.value() == text) << "the note does not read back";
    EXPECT_FALSE(backup.value().close());
}

// The record of a note on the present QM.LOG, as the program writes them.
std::optional<backup::note_record> note_on_the_log(backup::note_record record) {
    auto log = platform::open_for_reading(source_log_name);
    if (!log.ok()) return std::nullopt;
    auto identity = log.value().identify_lastingly();
    auto described = log.value().describe();
    if (!identity.ok() || !described.ok()) return std::nullopt;
    record.log = identity.value();
    if (record.state == backup::note_record::stage::complete)
        record.log_modified = described.value().modified;
    return record;
}

// Puts a new file, with the same bytes and modification time, in the log's
// place, as a copy that keeps times does; the old one stays under another
// name, so that its identity is not given out again.
void replace_the_log() {
    std::error_code failure;
    std::filesystem::rename(as_path(source_log_name), "QM.OLD", failure);
    ASSERT_FALSE(failure) << failure.message();
    const auto old_log = read_file("QM.OLD");
    ASSERT_TRUE(old_log.has_value());
    ASSERT_NO_FATAL_FAILURE(write_file(source_log_name, *old_log));
    const auto modified = std::filesystem::last_write_time("QM.OLD", failure);
    ASSERT_FALSE(failure) << failure.message();
    std::filesystem::last_write_time(as_path(source_log_name), modified, failure);
    ASSERT_FALSE(failure) << failure.message();
}

// What the judgement gives, comparable and printable.
struct start_values {
    std::uint64_t backup_length = 0;
    std::uint64_t log_offset = 0;
    bool text_ended = false;
    std::uint64_t backup_origin = 0;
    friend bool operator==(const start_values&, const start_values&) = default;
};

std::ostream& operator<<(std::ostream& out, const start_values& start) {
    return out << "{backup_length " << start.backup_length << ", log_offset " << start.log_offset
               << ", text_ended " << start.text_ended << ", backup_origin " << start.backup_origin
               << "}";
}

// A note that counts for nothing: the copy is the log's whole text, after
// everything the backup holds.
start_values as_if_no_note(std::uint64_t backup_length) {
    return {backup_length, 0, false, backup_length};
}

struct judge_case {
    std::string name;
    // Lays out the log, the backup and the note in the current directory.
    std::function<void()> arrange;
    start_values start;
    // The backup's bytes after the judgement.
    std::string backup_after;
};

std::ostream& operator<<(std::ostream& out, const judge_case& the_case) {
    return out << the_case.name;
}

// Where two byte strings first differ, rather than both in full.
testing::AssertionResult same_bytes(const std::optional<std::string>& found,
                                    const std::string& wanted) {
    if (!found) return testing::AssertionFailure() << "the backup is missing";
    if (*found == wanted) return testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < found->size() && at < wanted.size() && (*found)[at] == wanted[at]) ++at;
    return testing::AssertionFailure()
           << "the backup holds " << found->size() << " bytes, not " << wanted.size()
           << ", and first differs at byte " << at << ": \"" << found->substr(at, 24)
           << "\" where \"" << wanted.substr(at, 24) << "\" was wanted";
}

const backup::copy_start at_the_backups_end{earlier.size(), 0, false, earlier.size()};

// An earlier run's copy of the log first, noted whole, where the log stayed;
// then added to the log, and a later run that went on from where the first
// one got to and appended the first appended_length bytes of then's text,
// noting its copy whole where finished says so, and otherwise killed.
void copy_went_on(const std::string& first, const std::string& then, std::size_t appended_length,
                  bool finished) {
    ASSERT_NO_FATAL_FAILURE(lay_out(first, earlier));
    ASSERT_NO_FATAL_FAILURE(
        earlier_run(at_the_backups_end, model_copy(first), copied_to{first.size(), false}));
    ASSERT_NO_FATAL_FAILURE(append_file(source_log_name, then));
    const backup::copy_start went_on{earlier.size() + model_copy(first).size(), first.size(), false,
                                     earlier.size()};
    const std::string appended = model_copy(then).substr(0, appended_length);
    if (finished) {
        ASSERT_NO_FATAL_FAILURE(
            earlier_run(went_on, appended, copied_to{first.size() + then.size(), false}));
    } else {
        ASSERT_NO_FATAL_FAILURE(earlier_run(went_on, appended));
    }
}

// The copy of first_part, and a later one killed after 2000 bytes of
// arrivals.
void went_on_from_an_earlier_copy() {
    ASSERT_NO_FATAL_FAILURE(copy_went_on(first_part, arrivals, 2000, false));
}

void copied_whole(const std::string& log, std::uint64_t text_end, bool text_ended) {
    ASSERT_NO_FATAL_FAILURE(lay_out(log, earlier));
    ASSERT_NO_FATAL_FAILURE(
        earlier_run(at_the_backups_end, model_copy(log), copied_to{text_end, text_ended}));
}

void killed_during_the_copy(const std::string& log, std::string_view appended) {
    ASSERT_NO_FATAL_FAILURE(lay_out(log, earlier));
    ASSERT_NO_FATAL_FAILURE(earlier_run(at_the_backups_end, appended));
}

// The bytes, with those from at on overwritten by with.
std::string replaced(std::string bytes, std::uint64_t at, std::string_view with) {
    if (at + with.size() <= bytes.size())
        std::copy(with.begin(), with.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    return bytes;
}

std::vector<judge_case> judge_cases() {
    const std::uint64_t before = earlier.size();
    const std::string fragment = dos_log.substr(0, 5000);
    const std::string copy = earlier + dos_log;
    const std::uint64_t copied = copy.size();
    const std::uint64_t log_length = dos_log.size();
    const std::string copy_that_went_on = earlier + first_part;
    const std::string went_on_and_killed = copy_that_went_on + arrivals.substr(0, 2000);
    const std::size_t lf_first_part = 600 * (line_length - 1);
    const std::uint64_t lf_copied_first = model_copy(lf_log.substr(0, lf_first_part)).size();
    const backup::note_record unfinished_by_hand{
        .backup_length = before, .backup_origin = before, .log = {}, .log_end = log_length};
    const backup::note_record complete_by_hand{.backup_length = copied,
                                               .backup_origin = before,
                                               .log = {},
                                               .log_end = log_length,
                                               .state = backup::note_record::stage::complete};
    // A note of the record on the present log, written by hand and changed
    // as change says, over the backup given.
    const auto by_hand = [](const backup::note_record& record,
                            const std::function<std::string(const std::string&)>& change,
                            const std::string& backup) {
        return [=] {
            ASSERT_NO_FATAL_FAILURE(lay_out(dos_log, backup));
            const auto noted = note_on_the_log(record);
            ASSERT_TRUE(noted.has_value()) << "the log has no identity";
            ASSERT_NO_FATAL_FAILURE(leave_note(change(backup::note_text(*noted))));
        };
    };
    const auto as_written = [](const std::string& text) { return text; };

    return {
        // No note, and notes written by hand: one of the program's own, and
        // others that are not.
        {"no_note_over_what_looks_like_a_fragment",
         [=] { ASSERT_NO_FATAL_FAILURE(lay_out(dos_log, earlier + fragment)); },
         as_if_no_note(before + fragment.size()), earlier + fragment},
        {"a_note_of_another_program",
         by_hand(
             unfinished_by_hand, [](const std::string&) { return "comment=holiday photos\n"; },
             earlier + fragment),
         as_if_no_note(before + fragment.size()), earlier + fragment},
        {"an_empty_note",
         by_hand(
             unfinished_by_hand, [](const std::string&) { return ""; }, earlier + fragment),
         as_if_no_note(before + fragment.size()), earlier + fragment},
        {"an_unfinished_note_written_by_hand_over_this_logs_text",
         by_hand(unfinished_by_hand, as_written, earlier + fragment),
         {before, 0, false, before},
         earlier},
        {"an_unfinished_note_cut_short",
         by_hand(
             unfinished_by_hand,
             [](const std::string& text) { return text.substr(0, text.size() - 1); },
             earlier + fragment),
         as_if_no_note(before + fragment.size()), earlier + fragment},
        {"an_unfinished_note_of_an_earlier_version",
         by_hand(
             unfinished_by_hand, [](const std::string& text) { return replaced(text, 11, "1"); },
             earlier + fragment),
         as_if_no_note(before + fragment.size()), earlier + fragment},
        {"an_unfinished_note_with_a_line_more",
         by_hand(
             unfinished_by_hand, [](const std::string& text) { return text + "and more\n"; },
             earlier + fragment),
         as_if_no_note(before + fragment.size()), earlier + fragment},

        // A copy killed before it was whole.
        {"an_unfinished_note_over_the_start_of_this_logs_text",
         [=] { ASSERT_NO_FATAL_FAILURE(killed_during_the_copy(dos_log, fragment)); },
         {before, 0, false, before},
         earlier},
        {"an_unfinished_note_over_all_of_this_logs_text",
         [=] { ASSERT_NO_FATAL_FAILURE(killed_during_the_copy(dos_log, dos_log)); },
         {before, 0, false, before},
         earlier},
        {"an_unfinished_note_over_the_text_of_an_lf_log",
         [=] {
             ASSERT_NO_FATAL_FAILURE(
                 killed_during_the_copy(lf_log, model_copy(lf_log).substr(0, 5000)));
         },
         {before, 0, false, before},
         earlier},
        {"an_unfinished_note_over_the_text_of_an_lf_log_cut_between_a_cr_and_its_lf",
         [=] {
             ASSERT_NO_FATAL_FAILURE(killed_during_the_copy(
                 lf_log, model_copy(lf_log).substr(0, 400 * line_length + line_length - 1)));
         },
         {before, 0, false, before},
         earlier},
        {"an_unfinished_note_over_all_the_text_before_a_ctrl_z",
         [=] { ASSERT_NO_FATAL_FAILURE(killed_during_the_copy(ended_log, dos_log)); },
         {before, 0, false, before},
         earlier},
        {"an_unfinished_note_over_the_text_before_a_ctrl_z_and_what_follows_it",
         [=] { ASSERT_NO_FATAL_FAILURE(killed_during_the_copy(ended_log, ended_log)); },
         as_if_no_note(before + ended_log.size()), earlier + ended_log},
        {"an_unfinished_note_over_the_untranslated_bytes_of_an_lf_log",
         [=] { ASSERT_NO_FATAL_FAILURE(killed_during_the_copy(lf_log, lf_log.substr(0, 5000))); },
         as_if_no_note(before + 5000), earlier + lf_log.substr(0, 5000)},
        {"an_unfinished_note_over_other_text",
         [=] { ASSERT_NO_FATAL_FAILURE(killed_during_the_copy(dos_log, other_program_line)); },
         as_if_no_note(before + other_program_line.size()), earlier + other_program_line},
        {"an_unfinished_note_over_text_that_differs_in_its_last_byte",
         [=] {
             ASSERT_NO_FATAL_FAILURE(
                 killed_during_the_copy(dos_log, replaced(fragment, fragment.size() - 1, "X")));
         },
         as_if_no_note(before + fragment.size()),
         earlier + replaced(fragment, fragment.size() - 1, "X")},
        {"an_unfinished_note_over_more_than_the_log_now_holds",
         [=] {
             ASSERT_NO_FATAL_FAILURE(killed_during_the_copy(dos_log, fragment));
             ASSERT_NO_FATAL_FAILURE(cut_to(source_log_name, 3000));
         },
         as_if_no_note(before + fragment.size()), earlier + fragment},
        {"an_unfinished_note_whose_length_is_not_where_the_fragment_begins",
         by_hand(backup::note_record{.backup_length = before - 2,
                                     .backup_origin = before - 2,
                                     .log = {},
                                     .log_end = log_length},
                 as_written, earlier + fragment),
         as_if_no_note(before + fragment.size()), earlier + fragment},
        {"an_unfinished_note_of_another_log",
         [=] {
             ASSERT_NO_FATAL_FAILURE(killed_during_the_copy(dos_log, fragment));
             ASSERT_NO_FATAL_FAILURE(replace_the_log());
         },
         as_if_no_note(before + fragment.size()), earlier + fragment},
        {"an_unfinished_note_whose_length_is_past_the_backups_end",
         [=] {
             ASSERT_NO_FATAL_FAILURE(killed_during_the_copy(dos_log, fragment));
             ASSERT_NO_FATAL_FAILURE(cut_to(backup_file_name, before - 5));
         },
         as_if_no_note(before - 5), earlier.substr(0, before - 5)},
        {"an_unfinished_note_over_a_fragment_someone_appended_to",
         [=] {
             ASSERT_NO_FATAL_FAILURE(killed_during_the_copy(dos_log, fragment));
             ASSERT_NO_FATAL_FAILURE(append_file(backup_file_name, other_program_line));
         },
         as_if_no_note(before + fragment.size() + other_program_line.size()),
         earlier + fragment + other_program_line},

        // A copy that went on from where an earlier run's copy of a log that
        // stayed had got to, and was killed.
        {"an_unfinished_note_that_went_on_from_an_earlier_copy",
         [] { ASSERT_NO_FATAL_FAILURE(went_on_from_an_earlier_copy()); },
         {before + first_part.size(), first_part.size(), false, before},
         copy_that_went_on},
        {"an_unfinished_note_that_went_on_from_an_earlier_copy_of_an_lf_log",
         [=] {
             ASSERT_NO_FATAL_FAILURE(copy_went_on(lf_log.substr(0, lf_first_part),
                                                  lf_log.substr(lf_first_part), 2000, false));
         },
         {before + lf_copied_first, lf_first_part, false, before},
         earlier + model_copy(lf_log.substr(0, lf_first_part))},
        {"an_unfinished_note_that_went_on_from_a_copy_altered_at_its_start_in_the_backup",
         [=] {
             ASSERT_NO_FATAL_FAILURE(went_on_from_an_earlier_copy());
             ASSERT_NO_FATAL_FAILURE(overwrite_at(backup_file_name, before, "LINE"));
         },
         as_if_no_note(went_on_and_killed.size()), replaced(went_on_and_killed, before, "LINE")},
        {"an_unfinished_note_that_went_on_from_a_copy_altered_at_its_end_in_the_backup",
         [=] {
             ASSERT_NO_FATAL_FAILURE(went_on_from_an_earlier_copy());
             ASSERT_NO_FATAL_FAILURE(
                 overwrite_at(backup_file_name, copy_that_went_on.size() - line_length, "LINE"));
         },
         as_if_no_note(went_on_and_killed.size()),
         replaced(went_on_and_killed, copy_that_went_on.size() - line_length, "LINE")},
        {"an_unfinished_note_that_went_on_from_a_log_rewritten_at_its_start",
         [] {
             ASSERT_NO_FATAL_FAILURE(went_on_from_an_earlier_copy());
             ASSERT_NO_FATAL_FAILURE(overwrite_at(source_log_name, 0, "LINE"));
         },
         as_if_no_note(went_on_and_killed.size()), went_on_and_killed},
        {"an_unfinished_note_that_went_on_from_a_log_rewritten_just_before_where_it_went_on",
         [] {
             ASSERT_NO_FATAL_FAILURE(went_on_from_an_earlier_copy());
             ASSERT_NO_FATAL_FAILURE(
                 overwrite_at(source_log_name, first_part.size() - line_length, "LINE"));
         },
         as_if_no_note(went_on_and_killed.size()), went_on_and_killed},
        {"an_unfinished_note_that_went_on_from_a_log_since_cut_short",
         [] {
             ASSERT_NO_FATAL_FAILURE(went_on_from_an_earlier_copy());
             ASSERT_NO_FATAL_FAILURE(cut_to(source_log_name, 3000));
         },
         as_if_no_note(went_on_and_killed.size()), went_on_and_killed},

        // A whole copy of a log that stayed.
        {"a_complete_note_over_an_unchanged_log",
         [] { ASSERT_NO_FATAL_FAILURE(copied_whole(dos_log, dos_log.size(), false)); },
         {copied, log_length, false, before},
         copy},
        {"a_complete_note_written_by_hand",
         by_hand(complete_by_hand, as_written, copy),
         {copied, log_length, false, before},
         copy},
        {"a_complete_note_over_an_unchanged_lf_log",
         [] { ASSERT_NO_FATAL_FAILURE(copied_whole(lf_log, lf_log.size(), false)); },
         {before + model_copy(lf_log).size(), lf_log.size(), false, before},
         earlier + model_copy(lf_log)},
        {"a_complete_note_over_a_log_that_grew_between_a_cr_and_its_lf",
         [] {
             ASSERT_NO_FATAL_FAILURE(
                 copied_whole(dos_log.substr(0, dos_log.size() - 1), dos_log.size() - 1, false));
             ASSERT_NO_FATAL_FAILURE(append_file(source_log_name, "\n"));
             ASSERT_NO_FATAL_FAILURE(append_file(source_log_name, numbered_lines(1001, 1002)));
         },
         {copied - 2, log_length - 1, false, before},
         copy.substr(0, copied - 2)},
        {"a_complete_note_over_a_copy_that_went_on_from_an_earlier_one",
         [] { ASSERT_NO_FATAL_FAILURE(copy_went_on(first_part, arrivals, arrivals.size(), true)); },
         {copied, log_length, false, before},
         copy},
        {"a_complete_note_over_a_log_that_grew",
         [] {
             ASSERT_NO_FATAL_FAILURE(copied_whole(dos_log, dos_log.size(), false));
             ASSERT_NO_FATAL_FAILURE(append_file(source_log_name, numbered_lines(1001, 1002)));
         },
         {copied, log_length, false, before},
         copy},
        {"a_complete_note_over_a_log_rewritten_to_the_same_length",
         [] {
             ASSERT_NO_FATAL_FAILURE(copied_whole(dos_log, dos_log.size(), false));
             ASSERT_NO_FATAL_FAILURE(overwrite_at(source_log_name, 499 * line_length, "LINE"));
             ASSERT_NO_FATAL_FAILURE(touch_later(source_log_name));
         },
         as_if_no_note(copied), copy},
        {"a_complete_note_over_a_log_rewritten_at_its_start_that_grew",
         [] {
             ASSERT_NO_FATAL_FAILURE(copied_whole(dos_log, dos_log.size(), false));
             ASSERT_NO_FATAL_FAILURE(overwrite_at(source_log_name, 0, "LINE"));
             ASSERT_NO_FATAL_FAILURE(append_file(source_log_name, numbered_lines(1001, 1002)));
         },
         as_if_no_note(copied), copy},
        {"a_complete_note_over_a_log_rewritten_at_its_end_that_grew",
         [] {
             ASSERT_NO_FATAL_FAILURE(copied_whole(dos_log, dos_log.size(), false));
             ASSERT_NO_FATAL_FAILURE(
                 overwrite_at(source_log_name, dos_log.size() - line_length, "LINE"));
             ASSERT_NO_FATAL_FAILURE(append_file(source_log_name, numbered_lines(1001, 1002)));
         },
         as_if_no_note(copied), copy},
        {"a_complete_note_over_a_log_since_cut_short",
         [] {
             ASSERT_NO_FATAL_FAILURE(copied_whole(dos_log, dos_log.size(), false));
             ASSERT_NO_FATAL_FAILURE(cut_to(source_log_name, dos_log.size() - line_length));
         },
         as_if_no_note(copied), copy},
        {"a_complete_note_over_a_copy_altered_at_its_start_in_the_backup",
         [=] {
             ASSERT_NO_FATAL_FAILURE(copied_whole(dos_log, dos_log.size(), false));
             ASSERT_NO_FATAL_FAILURE(overwrite_at(backup_file_name, before, "LINE"));
         },
         as_if_no_note(copied), replaced(copy, before, "LINE")},
        {"a_complete_note_over_a_copy_altered_at_its_end_in_the_backup",
         [=] {
             ASSERT_NO_FATAL_FAILURE(copied_whole(dos_log, dos_log.size(), false));
             ASSERT_NO_FATAL_FAILURE(overwrite_at(backup_file_name, copied - line_length, "LINE"));
         },
         as_if_no_note(copied), replaced(copy, copied - line_length, "LINE")},
        {"a_complete_note_whose_origin_is_not_where_the_copy_begins",
         by_hand(backup::note_record{.backup_length = copied,
                                     .backup_origin = 0,
                                     .log = {},
                                     .log_end = log_length,
                                     .state = backup::note_record::stage::complete},
                 as_written, copy),
         as_if_no_note(copied), copy},
        {"a_complete_note_of_another_log",
         [] {
             ASSERT_NO_FATAL_FAILURE(copied_whole(dos_log, dos_log.size(), false));
             ASSERT_NO_FATAL_FAILURE(replace_the_log());
         },
         as_if_no_note(copied), copy},
        {"a_complete_note_whose_length_is_past_the_backups_end",
         [=] {
             ASSERT_NO_FATAL_FAILURE(copied_whole(dos_log, dos_log.size(), false));
             ASSERT_NO_FATAL_FAILURE(cut_to(backup_file_name, copied - 5));
         },
         as_if_no_note(copied - 5), copy.substr(0, copied - 5)},
        {"a_complete_note_over_a_backup_someone_appended_to",
         [] {
             ASSERT_NO_FATAL_FAILURE(copied_whole(dos_log, dos_log.size(), false));
             ASSERT_NO_FATAL_FAILURE(append_file(backup_file_name, other_program_line));
         },
         as_if_no_note(copied + other_program_line.size()), copy + other_program_line},

        // A whole copy of a log whose text a Ctrl-Z ended.
        {"a_complete_note_over_a_log_still_ended_by_its_ctrl_z",
         [] { ASSERT_NO_FATAL_FAILURE(copied_whole(ended_log, dos_log.size(), true)); },
         {copied, log_length, true, before},
         copy},
        {"a_complete_note_over_a_log_grown_after_its_ctrl_z",
         [] {
             ASSERT_NO_FATAL_FAILURE(copied_whole(ended_log, dos_log.size(), true));
             ASSERT_NO_FATAL_FAILURE(append_file(source_log_name, "still after the end\r\n"));
         },
         {copied, log_length, true, before},
         copy},
        {"a_complete_note_over_a_log_rewritten_after_its_ctrl_z",
         [] {
             ASSERT_NO_FATAL_FAILURE(copied_whole(ended_log, dos_log.size(), true));
             ASSERT_NO_FATAL_FAILURE(overwrite_at(source_log_name, dos_log.size() + 1, "AFTER"));
             ASSERT_NO_FATAL_FAILURE(touch_later(source_log_name));
         },
         {copied, log_length, true, before},
         copy},
        {"a_complete_note_over_a_log_whose_ctrl_z_was_overwritten",
         [] {
             ASSERT_NO_FATAL_FAILURE(copied_whole(ended_log, dos_log.size(), true));
             ASSERT_NO_FATAL_FAILURE(
                 overwrite_at(source_log_name, dos_log.size(), numbered_lines(1001, 1001)));
         },
         {copied, log_length, false, before},
         copy},
    };
}

// Where the scratch directory is: on the temporary directory's own file
// system, where the note is kept with the backup if that file system keeps
// notes with a file, or on a ramfs mounted there, which keeps none, so that
// the note goes into the note file.
enum class scratch_disk { temporary_directory, ramfs };

// A fresh directory, current while the case runs, since a run works on names
// in the current directory.
class in_a_scratch_directory : public testing::TestWithParam<judge_case> {
protected:
    explicit in_a_scratch_directory(scratch_disk disk) : disk_(disk) {}

    void SetUp() override {
        earlier_directory_ = std::filesystem::current_path();
        const std::string place = disk_ == scratch_disk::ramfs ? "ramfs_" : "";
        directory_ =
            std::filesystem::temp_directory_path() / ("kesta_judge_" + place + GetParam().name);
        std::filesystem::remove_all(directory_);
        std::filesystem::create_directory(directory_);
        if (disk_ == scratch_disk::ramfs) {
            // Under Wine, whose drives keep no notes with files, the other
            // suite already judges notes in the note file.
            if (std::filesystem::path::preferred_separator != '/')
                GTEST_SKIP() << "a ramfs is mounted only for a build for Linux";
            const std::string mount = "mount -t ramfs ramfs '" + directory_.string() + "'";
            if (std::system((mount + " 2>/dev/null").c_str()) != 0)
                GTEST_SKIP() << "cannot mount a ramfs here (needs root)";
            mounted_ = true;
        }
        std::filesystem::current_path(directory_);
        if (mounted_) {
            ASSERT_NO_FATAL_FAILURE(expect_no_notes_with_files());
        }
    }
    void TearDown() override {
        std::filesystem::current_path(earlier_directory_);
        if (mounted_) {
            EXPECT_EQ(std::system(("umount '" + directory_.string() + "'").c_str()), 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    // The judgement of the note the case leaves, and the backup's bytes
    // after it.
    static void judge_the_case() {
        ASSERT_NO_FATAL_FAILURE(GetParam().arrange());
        {
            auto backup =
                platform::open_for_appending(backup_file_name, platform::new_file::owner_only);
            ASSERT_TRUE(backup.ok()) << message(backup.failure());
            auto log = platform::open_for_reading(source_log_name);
            ASSERT_TRUE(log.ok()) << message(log.failure());
            backup::copy_note note(backup.value());
            auto start = note.judge(log.value());
            ASSERT_TRUE(start.ok()) << message(start.failure());
            const backup::copy_start& found = start.value();
            EXPECT_EQ((start_values{found.backup_length, found.log_offset, found.text_ended,
                                    found.backup_origin}),
                      GetParam().start);
            EXPECT_FALSE(backup.value().close());
        }
        EXPECT_TRUE(same_bytes(read_file(backup_file_name), GetParam().backup_after));
    }

private:
    // The file system refuses a note kept with a file.
    static void expect_no_notes_with_files() {
        ASSERT_NO_FATAL_FAILURE(write_file("probe", "a file"));
        auto probe = platform::open_for_appending("probe");
        ASSERT_TRUE(probe.ok()) << message(probe.failure());
        const platform::status written = probe.value().write_note("a note");
        ASSERT_TRUE(written.has_value()) << "the ramfs keeps notes with its files";
        EXPECT_EQ(written->code, std::errc::not_supported) << message(*written);
        EXPECT_FALSE(probe.value().close());
        std::filesystem::remove("probe");
    }

    scratch_disk disk_;
    bool mounted_ = false;
    std::filesystem::path earlier_directory_;
    std::filesystem::path directory_;
};

class judging_a_note : public in_a_scratch_directory {
protected:
    judging_a_note() : in_a_scratch_directory(scratch_disk::temporary_directory) {}
};

TEST_P(judging_a_note, gives_where_the_copy_starts_and_cuts_only_a_proven_fragment) {
    judge_the_case();
}

class judging_a_note_in_the_note_file : public in_a_scratch_directory {
protected:
    judging_a_note_in_the_note_file() : in_a_scratch_directory(scratch_disk::ramfs) {}
};

TEST_P(judging_a_note_in_the_note_file,
       gives_where_the_copy_starts_and_cuts_only_a_proven_fragment) {
    judge_the_case();
}

const auto case_name = [](const testing::TestParamInfo<judge_case>& info) {
    return info.param.name;
};

INSTANTIATE_TEST_SUITE_P(copy_note, judging_a_note, testing::ValuesIn(judge_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(copy_note, judging_a_note_in_the_note_file,
                         testing::ValuesIn(judge_cases()), case_name);

}  // namespace
