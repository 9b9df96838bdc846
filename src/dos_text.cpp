// The DOS text translations. The copy looks at every byte, so it searches
// with memchr for the few bytes that matter and moves the stretches between
// them in one piece.
#include "dos_text.hpp"

#include <cstring>

namespace dos_text {
namespace {

const std::byte* find(const std::byte* begin, const std::byte* end, std::byte wanted) {
    // An empty buffer may have no address at all, and memchr must not see it.
    if (begin == end) return end;
    const void* found = std::memchr(begin, static_cast<int>(wanted), static_cast<std::size_t>(end - begin));
    return found != nullptr ? static_cast<const std::byte*>(found) : end;
}

// Whether the copy of [begin, end) is that range itself: every LF has its CR
// just before it within the range, and no other CR stands anywhere.
bool in_final_form(const std::byte* begin, const std::byte* end) {
    const std::byte* line = begin;
    while (line != end) {
        const std::byte* feed = find(line, end, line_feed);
        if (feed == end) return find(line, end, carriage_return) == end;
        if (feed == line || feed[-1] != carriage_return) return false;
        if (find(line, feed - 1, carriage_return) != feed - 1) return false;
        line = feed + 1;
    }
    return true;
}

}  // namespace

std::string encode(std::string_view text) {
    std::string encoded;
    encoded.reserve(text.size() + 8);
    for (char character : text) {
        if (character == '\n') encoded += '\r';
        encoded += character;
    }
    return encoded;
}

std::span<const std::byte> copier::translate(std::span<const std::byte> input,
                                             std::span<std::byte> scratch) {
    if (ended_) return {};
    const std::byte* begin = input.data();
    const std::byte* end = find(begin, begin + input.size(), end_of_text);
    if (end != begin + input.size()) ended_ = true;

    // A CR that ends the buffer is dropped whatever follows it: a following
    // LF brings its own CR.
    const std::byte* kept_end = end;
    if (kept_end != begin && kept_end[-1] == carriage_return) --kept_end;
    if (in_final_form(begin, kept_end)) return {begin, kept_end};

    std::byte* out = scratch.data();
    const std::byte* line = begin;
    while (line != end) {
        const std::byte* feed = find(line, end, line_feed);
        for (const std::byte* piece = line; piece != feed;) {
            const std::byte* return_byte = find(piece, feed, carriage_return);
            std::size_t length = static_cast<std::size_t>(return_byte - piece);
            std::memcpy(out, piece, length);
            out += length;
            piece = return_byte == feed ? feed : return_byte + 1;
        }
        if (feed == end) break;
        *out++ = carriage_return;
        *out++ = line_feed;
        line = feed + 1;
    }
    return {scratch.data(), out};
}

}  // namespace dos_text
