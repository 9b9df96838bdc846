// The DOS text copier, checked against a plain byte-at-a-time model, on
// whole texts and on texts cut into pieces.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "case_name.hpp"
#include "dos_model.hpp"
#include "dos_text.hpp"

namespace {

// Runs the copier over source cut into the given pieces.
std::string chunked_copy(const std::string& source, const std::vector<std::size_t>& piece_sizes) {
    // One copier serves all the pieces, because a CR or a Ctrl-Z in one piece affects what later
    // pieces give. A new copier for each piece would lose that.
    dos_text::copier copier;
    std::string copied;
    std::size_t position = 0;
    for (std::size_t piece : piece_sizes) {
        // The sizes must not add up to more than source holds, or subspan would reach past its
        // end. A size of 0 is allowed and gives an empty input.
        auto input = std::as_bytes(std::span(source).subspan(position, piece));
        std::vector<std::byte> scratch(dos_text::copier::output_room(piece));
        auto text = copier.translate(input, scratch);
        // The returned text may lie in scratch or in the input itself, so it is appended before
        // scratch goes away at the end of this pass.
        copied.append(reinterpret_cast<const char*>(text.data()), text.size());
        position += piece;
    }
    return copied;
}

std::string whole_copy(const std::string& source) { return chunked_copy(source, {source.size()}); }

struct copy_case {
    const char* what;
    std::string source;
    std::string copied;
};

using table_cases::operator<<;

std::vector<copy_case> copy_cases() {
    const std::string all = all_byte_values();
    // The row of bytes below Ctrl-Z takes 26 bytes and gives 26: 0x0A gains a CR and 0x0D is
    // dropped. Literals are split after \x1A where the next letter would be read as another hex
    // digit, and texts holding a NUL are given a length so that they don't end there.
    return {
        {"empty", "", ""},
        {"CR LF lines pass unchanged", "one\r\ntwo\r\n", "one\r\ntwo\r\n"},
        {"a bare LF gains its CR", "one\ntwo\n", "one\r\ntwo\r\n"},
        {"a lone CR is dropped", "one\rtwo\r", "onetwo"},
        {"CR CR LF keeps one CR", "a\r\r\nb", "a\r\nb"},
        {"LF CR becomes CR LF", "a\n\rb", "a\r\nb"},
        {"Ctrl-Z ends the text", "kept\r\n\x1Agone\r\n", "kept\r\n"},
        {"Ctrl-Z first leaves nothing",
         "\x1A"
         "gone",
         ""},
        {"only the first Ctrl-Z counts",
         "a\x1A"
         "b\x1A"
         "c",
         "a"},
        {"NUL passes", std::string("a\0b\n", 4), std::string("a\0b\r\n", 5)},
        {"every byte value below Ctrl-Z", all.substr(0, 0x1A),
         all.substr(0, 0x0A) + "\r\n" + all.substr(0x0B, 2) + all.substr(0x0E, 0x1A - 0x0E)},
        {"bytes above Ctrl-Z are cut", all, model_copy(all)},
        {"bytes 0x1B to 0xFF pass", all.substr(0x1B), all.substr(0x1B)},
        {"code page 437 box characters pass", "\xDA\xC4\xBF\n\xB3\xC3\xB4\xC0\xD9",
         "\xDA\xC4\xBF\r\n\xB3\xC3\xB4\xC0\xD9"},
    };
}

class dos_text_copy : public testing::TestWithParam<copy_case> {};

TEST_P(dos_text_copy, follows_the_text_rules) {
    const copy_case& each = GetParam();
    EXPECT_EQ(whole_copy(each.source), each.copied) << each.what;
    // Holding the model to the same written results lets the tests below use it as their
    // reference.
    EXPECT_EQ(model_copy(each.source), each.copied) << each.what;
}

INSTANTIATE_TEST_SUITE_P(rules, dos_text_copy, testing::ValuesIn(copy_cases()), named_by_what());

struct split_case {
    const char* what;
    std::string source;
    std::vector<std::size_t> pieces;
};

class dos_text_copy_in_pieces : public testing::TestWithParam<split_case> {};

TEST_P(dos_text_copy_in_pieces, split_line_ends_and_stops_come_out_the_same) {
    const split_case& each = GetParam();
    EXPECT_EQ(chunked_copy(each.source, each.pieces), model_copy(each.source)) << each.what;
}

// The first and fourth rows both end a piece in CR, with opposite results: "ab\r" then "\ncd"
// keeps the CR, while "a\r" then "b" gives "ab".
const split_case split_cases[] = {
    {"CR at the end of a buffer, LF at the start of the next", "ab\r\ncd", {3, 3}},
    {"buffer of a lone CR", "a\r\nb", {1, 1, 2}},
    {"buffer of a lone LF", "a\r\nb", {2, 1, 1}},
    {"CR ends one buffer, no LF follows", "a\rb", {2, 1}},
    {"Ctrl-Z in an earlier buffer stops later ones",
     "ab\x1A"
     "cd\r\nef",
     {2, 2, 4}},
    {"Ctrl-Z opens a buffer",
     "ab\r\n\x1A"
     "cd",
     {4, 3}},
    {"empty buffers between", "a\r\nb", {0, 2, 0, 2, 0}},
};

INSTANTIATE_TEST_SUITE_P(dos_text_copy, dos_text_copy_in_pieces, testing::ValuesIn(split_cases),
                         named_by_what());

TEST(dos_text_copy, a_buffer_in_final_form_is_not_copied) {
    const std::string source = "one\r\ntwo\r\n";
    dos_text::copier copier;
    std::vector<std::byte> scratch(dos_text::copier::output_room(source.size()));
    auto input = std::as_bytes(std::span(source));
    auto text = copier.translate(input, scratch);
    // Equal addresses show that the view is of the input; comparing the contents would pass for a
    // copy too.
    EXPECT_EQ(text.data(), input.data());
    EXPECT_EQ(text.size(), input.size());
}

// Random texts rich in the three special bytes, cut at random places, must
// give what the byte-at-a-time model gives.
TEST(dos_text_copy, matches_the_byte_model_on_random_splits) {
    // The fixed seed makes each round the same on every run, so the round number in a failure is
    // enough to find it again.
    std::mt19937 random(20261222);
    const char alphabet[] = {'\r', '\n', 'a', 'b', '\0', '\xC4'};
    for (int round = 0; round < 3000; ++round) {
        const std::size_t length = random() % 600;
        const bool with_stop = random() % 4 == 0;
        std::string source;
        for (std::size_t index = 0; index < length; ++index) {
            // Stops are rare so that a good length of text usually comes before one. The random
            // byte below can also be 0x1A, even in a round without with_stop.
            if (with_stop && random() % 300 == 0)
                source += '\x1A';
            else if (random() % 8 == 0)
                source += static_cast<char>(random() % 256);
            else
                source += alphabet[random() % sizeof alphabet];
        }
        std::vector<std::size_t> pieces;
        for (std::size_t left = source.size(); left > 0;) {
            // A draw of 0 adds an empty piece and leaves the rest as it was. The minimum trims the
            // last piece, so 10 bytes left and a draw of 25 give 10, and the sizes add up to the
            // source exactly.
            std::size_t piece = std::min<std::size_t>(left, random() % 40);
            pieces.push_back(piece);
            left -= piece;
        }
        ASSERT_EQ(chunked_copy(source, pieces), model_copy(source)) << "round " << round;
    }
}

}  // namespace
