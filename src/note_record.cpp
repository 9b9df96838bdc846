// The note's text: written as one line of words and decimal numbers, and
// read back only when it is exactly such a line.
#include "note_record.hpp"

#include <array>
#include <charconv>

namespace backup {
namespace {

// The blank and the number belong to the tag, and take_word matches it whole, so a note with
// another number there is not read.
constexpr std::string_view tag = "kesta-note 2";
constexpr std::string_view unfinished_word = "unfinished";
constexpr std::string_view complete_word = "complete";

// Reads one number and the single blank or line end after it; only plain
// decimal digits count, with a minus sign where signed is allowed.
template <typename number_type>
bool take_number(std::string_view& text, number_type& number, char separator) {
    if (text.empty() || (text.front() == '-' && !std::is_signed_v<number_type>) ||
        text.front() == '+')
        return false;
    auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), number);
    // A number too large for its type fails here, as does one that runs to the end of the text: a
    // separator must follow, and the end is tested before it is read. "42 7" with a blank as
    // separator gives 42 and leaves "7"; "42x" fails.
    if (failure != std::errc() || end == text.data() + text.size() || *end != separator)
        return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
    return true;
}

bool take_word(std::string_view& text, std::string_view word) {
    // The size test keeps the index after the word inside the text, and the blank keeps a longer
    // word that merely begins the same from matching.
    if (!text.starts_with(word) || text.size() == word.size() || text[word.size()] != ' ')
        return false;
    text.remove_prefix(word.size() + 1);
    return true;
}

}  // namespace

// The fields go out in the order parse_note takes them, one blank before each, so a change to
// either function needs the same change in the other.
std::string note_text(const note_record& record) {
    std::string text(tag);
    text += record.state == note_record::stage::unfinished ? " unfinished" : " complete";
    for (std::uint64_t number :
         {record.backup_length, record.backup_origin, record.log.volume, record.log.index})
        text += ' ' + std::to_string(number);
    // Kept out of the lists of unsigned numbers around it, so that it is written in its own type,
    // as log_modified is below.
    text += ' ' + std::to_string(record.log.birth);
    for (std::uint64_t number : {record.log_start, record.log_end})
        text += ' ' + std::to_string(number);
    text += ' ' + std::to_string(record.log_modified);
    text += record.text_ended ? " 1\n" : " 0\n";
    return text;
}

std::optional<note_record> parse_note(std::string_view text) {
    note_record record;
    if (!take_word(text, tag)) return std::nullopt;
    if (take_word(text, unfinished_word))
        record.state = note_record::stage::unfinished;
    else if (take_word(text, complete_word))
        record.state = note_record::stage::complete;
    else
        return std::nullopt;
    unsigned ended = 0;
    // The checks run left to right and stop at the first failure, each taking its field off the
    // front. The last number must be 0 or 1 and end in a line end with nothing after it, so a note
    // cut short or followed by more bytes gives no record.
    if (!take_number(text, record.backup_length, ' ') ||
        !take_number(text, record.backup_origin, ' ') ||
        !take_number(text, record.log.volume, ' ') || !take_number(text, record.log.index, ' ') ||
        !take_number(text, record.log.birth, ' ') || !take_number(text, record.log_start, ' ') ||
        !take_number(text, record.log_end, ' ') || !take_number(text, record.log_modified, ' ') ||
        !take_number(text, ended, '\n') || !text.empty() || ended > 1)
        return std::nullopt;
    record.text_ended = ended == 1;
    return record;
}

}  // namespace backup
