// DOS text streams on the console and on files, each piece encoded as it is
// written.
#include "text_output.hpp"

#include <string>

#include "dos_text.hpp"
#include "platform/process.hpp"

// Encodes text and sends it to standard output, standard error or a file, with one failure flag
// shared by the write, flush and close steps. A file stream takes ownership of an opened file
// here, or starts out failed without one. Each write encodes its piece first, then picks the
// destination. Nothing clears the flag, so flush and close before relying on the data, in that
// order, since closing discards the file.
text_output::text_output(target kind, platform::result<platform::file> opened) : target_(kind) {
    if (opened.ok())
        file_.emplace(std::move(opened.value()));
    else
        failed_ = true;
}

text_output::text_output(target kind, line_ends ends) : target_(kind), ends_(ends) {}

text_output text_output::console(line_ends ends) { return {target::console, ends}; }

text_output text_output::error_console(line_ends ends) { return {target::error_console, ends}; }

namespace {

// Replaces just the line feed and passes a carriage return through, so pieces should end lines
// with a bare "\n": where the system's end is CR LF, "a\r\n" would become "a\r\r\n".
std::string with_system_line_ends(std::string_view piece) {
    std::string text;
    for (char character : piece) {
        if (character == '\n')
            text += platform::system_line_end();
        else
            text += character;
    }
    return text;
}

}  // namespace

text_output text_output::on_file(platform::result<platform::file> opened) {
    return {target::file, std::move(opened)};
}

text_output& text_output::operator<<(std::string_view piece) {
    // A closed file stream need not have failed, yet has no file to dereference below. Console
    // streams never have one, hence the test of the target.
    if (failed_ || (target_ == target::file && !file_)) return *this;
    const std::string encoded =
        ends_ == line_ends::dos ? dos_text::encode(piece) : with_system_line_ends(piece);
    const auto bytes = std::as_bytes(std::span(encoded));
    platform::status outcome;
    switch (target_) {
        case target::console:
            outcome = platform::console_write(platform::console_stream::output, bytes);
            break;
        case target::error_console:
            outcome = platform::console_write(platform::console_stream::error, bytes);
            break;
        case target::file:
            outcome = file_->write_all(bytes);
            break;
    }
    if (platform::failed(outcome)) failed_ = true;
    return *this;
}

void text_output::write(std::initializer_list<std::string_view> pieces) {
    // Pieces are written separately, so a failure midway leaves the earlier ones out and drops the
    // rest.
    for (std::string_view piece : pieces) *this << piece;
}

void text_output::flush_to_disk() {
    if (!failed_ && file_ && platform::failed(file_->flush_to_disk())) failed_ = true;
}

void text_output::close() {
    // Closing is attempted even after a failed write, and the file is let go whatever the result.
    if (file_ && platform::failed(file_->close())) failed_ = true;
    file_.reset();
}

std::string quoted_for_a_line(std::string_view text) {
    constexpr std::string_view hex_digits = "0123456789abcdef";
    std::string shown = "'";
    for (char character : text) {
        // Where char is signed, a byte such as 0xE9 would be negative and index outside the
        // digits.
        const auto byte = static_cast<unsigned char>(character);
        if (character == '\'' || character == '\\') {
            shown += '\\';
            shown += character;
        } else if (byte < 0x20 || byte >= 0x7F) {
            shown += "\\x";
            // High half first: byte 0x1B gives '1', then 'b', shown as \x1b.
            shown += hex_digits[byte >> 4U];
            shown += hex_digits[byte & 0x0FU];
        } else {
            shown += character;
        }
    }
    return shown + "'";
}
