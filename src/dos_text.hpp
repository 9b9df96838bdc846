// The DOS text rules, as pure translations from bytes to bytes.
//
// Writing a text: each line end "\n" leaves as CR LF, every other byte as it
// is. Reading a text: every CR is dropped and the first Ctrl-Z ends the text.
// Copying one text file onto another applies both, so a source of CR LF lines
// arrives unchanged up to any Ctrl-Z, and a bare LF arrives as CR LF.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace dos_text {

inline constexpr std::byte carriage_return{0x0D};
inline constexpr std::byte line_feed{0x0A};
inline constexpr std::byte end_of_text{0x1A};  // Ctrl-Z

// The bytes that writing text to a DOS text stream produces.
std::string encode(std::string_view text);

// Copies a text read by the DOS rules onto a stream written by them, one
// buffer at a time. The input may be split anywhere: the result of a
// sequence of buffers is the same as that of their concatenation.
class copier {
public:
    // Room that translate() needs for one input buffer.
    static constexpr std::size_t output_room(std::size_t input_size) { return 2 * input_size; }

    // Translates input. The result is either a prefix of input itself, where
    // input is already in its final form, or a prefix of scratch, which must
    // hold output_room(input.size()) bytes.
    std::span<const std::byte> translate(std::span<const std::byte> input,
                                         std::span<std::byte> scratch);

    // Whether a Ctrl-Z has ended the text; later input is ignored.
    [[nodiscard]] bool ended() const { return ended_; }

    // How many bytes of the last input were text: all of them, or those
    // before the Ctrl-Z that ended it, or none once the text had ended.
    [[nodiscard]] std::size_t taken() const { return taken_; }

private:
    bool ended_ = false;
    std::size_t taken_ = 0;
};

}  // namespace dos_text
