// The note's text: what is written reads back as the same record, and only
// exactly such a text counts as a note.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "note_record.hpp"

namespace {

using backup::note_record;

TEST(note_text, reads_back_as_the_record_it_was_written_from) {
    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    const note_record records[] = {
        {},
        {.backup_length = 14, .log = {2049, 1234567, 0}, .log_end = 700000},
        {.backup_length = (std::uint64_t{1} << 32) + 12345,
         .backup_origin = 300,
         .log = {66306, 42, 1'766'000'000'123'456'789},
         .log_start = 17,
         .log_end = 4096,
         .log_modified = -1'000'000'000,
         .state = note_record::stage::complete,
         .text_ended = true},
        {.backup_length = most,
         .backup_origin = most,
         .log = {most, most, std::numeric_limits<std::int64_t>::max()},
         .log_start = most,
         .log_end = most,
         .log_modified = std::numeric_limits<std::int64_t>::min(),
         .state = note_record::stage::complete},
    };
    for (const note_record& record : records) {
        const std::string text = backup::note_text(record);
        EXPECT_EQ(backup::parse_note(text), record) << text;
        EXPECT_EQ(text.back(), '\n') << text;
    }
}

TEST(note_text, anything_else_is_no_note) {
    const std::string whole = "kesta-note 2 unfinished 14 14 2049 77 0 0 9 0 0\n";
    ASSERT_TRUE(backup::parse_note(whole)) << "the reference text must be a note";
    const char* others[] = {
        "",
        "0",
        "14",
        "abc",
        "kesta-note 2 unfinished 14 14 2049 77 0 0 9 0 0",      // cut short: no line end
        "kesta-note 2 unfinished 14 14 2049 77 0 0 9 0\n",      // a field missing
        "kesta-note 2 unfinished 14 14 2049 77 0 0 9 0 0 0\n",  // a field too many
        "kesta-note 1 unfinished 14 2049 77 0 9 0 0\n",         // an earlier version
        "kesta-note 3 unfinished 14 14 2049 77 0 0 9 0 0\n",    // another version
        "kesta-note 2 begun 14 14 2049 77 0 0 9 0 0\n",         // another stage
        "kesta-note 2 unfinished -14 14 2049 77 0 0 9 0 0\n",   // a negative length
        "kesta-note 2 unfinished +14 14 2049 77 0 0 9 0 0\n",   // a sign
        "kesta-note 2 unfinished  14 14 2049 77 0 0 9 0 0\n",   // two blanks
        "kesta-note 2 unfinished 14x 14 2049 77 0 0 9 0 0\n",   // a number and more
        "kesta-note 2 unfinished 14 14 2049 77 0 0 9 0 2\n",    // not 0 or 1
        "kesta-note 2 unfinished 123456789012345678901 14 2049 77 0 0 9 0 0\n",  // too large
        "kesta-note 2 unfinished 14 14 2049 77 0 0 9 0 0\n\n",  // more after the end
    };
    for (const char* other : others) EXPECT_EQ(backup::parse_note(other), std::nullopt) << other;
}

}  // namespace
