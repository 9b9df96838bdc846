// The note's text: what is written reads back as the same record, and only
// exactly such a text counts as a note.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "case_name.hpp"
#include "note_record.hpp"

namespace {

using backup::note_record;

// One record for the round trip, with a phrase in what that tells the cases apart.
struct record_case {
    const char* what;
    note_record record;
};

using table_cases::operator<<;

// Shares its name with the function backup::note_text, so the test has to qualify its call: a bare
// note_text(record) would name this class.
class note_text : public testing::TestWithParam<record_case> {};

TEST_P(note_text, reads_back_as_the_record_it_was_written_from) {
    const note_record& record = GetParam().record;
    const std::string text = backup::note_text(record);
    // The parsed result is optional, so a text that is refused fails here just as a wrong field
    // does.
    EXPECT_EQ(backup::parse_note(text), record) << text;
    // The line end closes the note: the same text without it must be refused, as the "cut short"
    // case below checks.
    EXPECT_EQ(text.back(), '\n') << text;
}

// 18446744073709551615, which has 20 digits; in the braces below, a field narrower than 64 bits
// would not compile with it.
constexpr auto most = std::numeric_limits<std::uint64_t>::max();

// Fields left out of a case keep their defaults, so the unfinished copy names no state. 2^32 +
// 12345 is 4294979641, which 32 bits would cut to 12345. The modified time is signed, and its
// smallest value has a magnitude one above the largest positive one.
INSTANTIATE_TEST_SUITE_P(
    records, note_text,
    testing::Values(record_case{"empty", {}},
                    record_case{
                        "an unfinished copy",
                        {.backup_length = 14, .log = {2049, 1234567, 0}, .log_end = 700000}},
                    record_case{"a complete copy beyond 4 GiB, its text ended",
                                {.backup_length = (std::uint64_t{1} << 32) + 12345,
                                 .backup_origin = 300,
                                 .log = {66306, 42, 1'766'000'000'123'456'789},
                                 .log_start = 17,
                                 .log_end = 4096,
                                 .log_modified = -1'000'000'000,
                                 .state = note_record::stage::complete,
                                 .text_ended = true}},
                    record_case{"every number at its largest",
                                {.backup_length = most,
                                 .backup_origin = most,
                                 .log = {most, most, std::numeric_limits<std::int64_t>::max()},
                                 .log_start = most,
                                 .log_end = most,
                                 .log_modified = std::numeric_limits<std::int64_t>::min(),
                                 .state = note_record::stage::complete}}),
    named_by_what());

// Length and origin are both 14, the log is 2049 77 0, its copied range runs from 0 to 9, and the
// last two zeros are the modified time and the ended flag.
const std::string whole_note = "kesta-note 2 unfinished 14 14 2049 77 0 0 9 0 0\n";

struct other_case {
    const char* what;
    const char* text;
};

// A fixture has one parameter type, so the refused texts need a class apart from note_text.
class note_text_other : public testing::TestWithParam<other_case> {};

// Each text differs from whole_note, a note, in one way.
TEST_P(note_text_other, anything_else_is_no_note) {
    // Were this text refused too, every case below would pass without its own difference being
    // tested.
    ASSERT_TRUE(backup::parse_note(whole_note)) << "the reference text must be a note";
    EXPECT_EQ(backup::parse_note(GetParam().text), std::nullopt) << GetParam().text;
}

// The version 3 text keeps all nine numbers, so only its version can rule it out, while the
// version 1 text also has two numbers fewer. The number that is too large has 21 digits, one more
// than the largest 64-bit value.
INSTANTIATE_TEST_SUITE_P(
    others, note_text_other,
    testing::Values(
        other_case{"empty", ""}, other_case{"a zero", "0"}, other_case{"a bare length", "14"},
        other_case{"letters", "abc"},
        other_case{"cut short: no line end", "kesta-note 2 unfinished 14 14 2049 77 0 0 9 0 0"},
        other_case{"a field missing", "kesta-note 2 unfinished 14 14 2049 77 0 0 9 0\n"},
        other_case{"a field too many", "kesta-note 2 unfinished 14 14 2049 77 0 0 9 0 0 0\n"},
        other_case{"an earlier version", "kesta-note 1 unfinished 14 2049 77 0 9 0 0\n"},
        other_case{"another version", "kesta-note 3 unfinished 14 14 2049 77 0 0 9 0 0\n"},
        other_case{"another stage", "kesta-note 2 begun 14 14 2049 77 0 0 9 0 0\n"},
        other_case{"a negative length", "kesta-note 2 unfinished -14 14 2049 77 0 0 9 0 0\n"},
        other_case{"a sign", "kesta-note 2 unfinished +14 14 2049 77 0 0 9 0 0\n"},
        other_case{"two blanks", "kesta-note 2 unfinished  14 14 2049 77 0 0 9 0 0\n"},
        other_case{"a number and more", "kesta-note 2 unfinished 14x 14 2049 77 0 0 9 0 0\n"},
        other_case{"not 0 or 1", "kesta-note 2 unfinished 14 14 2049 77 0 0 9 0 2\n"},
        other_case{"too large",
                   "kesta-note 2 unfinished 123456789012345678901 14 2049 77 0 0 9 0 0\n"},
        other_case{"more after the end", "kesta-note 2 unfinished 14 14 2049 77 0 0 9 0 0\n\n"}),
    named_by_what());

}  // namespace
