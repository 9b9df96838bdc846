// The DOS text translations. The copy looks at every byte of a log that may
// be large, so it goes over each buffer in a few passes that run many bytes
// at a time: memchr finds the Ctrl-Z, a loop that the compiler vectorises
// checks whether the text is already in its final form, and only text that
// is not is rebuilt, with memchr finding the CRs and LFs and the stretches
// between them moved in one piece.
#include "dos_text.hpp"

#include <algorithm>
#include <cstring>

namespace dos_text {
namespace {

// The final-form check runs over stretches of this many bytes: long enough
// for it to run at full speed, short enough that text which needs rebuilding
// is told apart soon.
constexpr std::size_t check_stretch = 4096;

// Stretches up to this long are moved as one fixed-size block, which costs
// far less than a call, wherever the input holds the whole block. The output
// then has room for it too: no byte is written as more than two, and the
// scratch buffer holds twice the input.
constexpr std::size_t short_stretch = 16;

const std::byte* find(const std::byte* begin, const std::byte* end, std::byte wanted) {
    // An empty buffer may have no address at all, and memchr must not see it.
    if (begin == end) return end;
    const void* found =
        std::memchr(begin, static_cast<int>(wanted), static_cast<std::size_t>(end - begin));
    return found != nullptr ? static_cast<const std::byte*>(found) : end;
}

// The length of a prefix of [begin, end) that is already its own copy and
// after which the copy can go on by itself: every LF in it has its CR just
// before it, no other CR stands in it, and it does not end in a CR. When the
// whole range is in final form apart from a last CR, that is all but the CR.
std::size_t final_form_length(const std::byte* begin, const std::byte* end) {
    const std::size_t size = static_cast<std::size_t>(end - begin);
    if (size == 0 || begin[0] == line_feed) return 0;
    // In final form a byte is a CR exactly when the byte after it is an LF,
    // so every pair of neighbours is checked without a branch.
    std::size_t checked = 0;
    while (checked + 1 < size) {
        const std::size_t stop = std::min(checked + check_stretch, size - 1);
        unsigned char mismatch = 0;
        for (std::size_t at = checked; at < stop; ++at)
            mismatch |= static_cast<unsigned char>((begin[at] == carriage_return) !=
                                                   (begin[at + 1] == line_feed));
        if (mismatch != 0) break;
        checked = stop;
    }
    // Every pair before position checked is right, so the prefix may run up
    // to and including that byte unless it is a CR.
    return begin[checked] == carriage_return ? checked : checked + 1;
}

std::byte* move_stretch(std::byte* out, const std::byte* from, const std::byte* to,
                        const std::byte* input_end) {
    const std::size_t length = static_cast<std::size_t>(to - from);
    if (length <= short_stretch && input_end - from >= std::ptrdiff_t{short_stretch})
        std::memcpy(out, from, short_stretch);
    else if (length != 0)
        std::memcpy(out, from, length);
    return out + length;
}

// Rebuilds [begin, end) at out: CRs dropped, each LF written as CR LF. Each
// search runs from where its last find was used up, so every CR and LF costs
// one search.
std::byte* rebuild(const std::byte* begin, const std::byte* end, std::byte* out) {
    const std::byte* next_return = find(begin, end, carriage_return);
    const std::byte* next_feed = find(begin, end, line_feed);
    const std::byte* piece = begin;
    for (;;) {
        if (next_feed < next_return) {
            std::memcpy(out, piece, static_cast<std::size_t>(next_feed - piece));
            out += next_feed - piece;
            *out++ = carriage_return;
            *out++ = line_feed;
            piece = next_feed + 1;
            next_feed = find(piece, end, line_feed);
            continue;
        }
        out = move_stretch(out, piece, next_return, end);
        if (next_return == end) return out;
        piece = next_return + 1;
        // A CR LF pair is common even in text that needs rebuilding.
        if (piece != end && *piece == line_feed) {
            *out++ = carriage_return;
            *out++ = line_feed;
            ++piece;
            next_feed = find(piece, end, line_feed);
        }
        next_return = find(piece, end, carriage_return);
    }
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
    taken_ = 0;
    if (ended_) return {};
    const std::byte* begin = input.data();
    const std::byte* end = find(begin, begin + input.size(), end_of_text);
    if (end != begin + input.size()) ended_ = true;
    taken_ = static_cast<std::size_t>(end - begin);

    // A CR that ends the buffer is dropped whatever follows it: a following
    // LF brings its own CR.
    const std::byte* rest = begin + final_form_length(begin, end);
    if (rest == end || (rest + 1 == end && *rest == carriage_return)) return {begin, rest};

    std::byte* out = scratch.data();
    const std::size_t kept = static_cast<std::size_t>(rest - begin);
    if (kept != 0) std::memcpy(out, begin, kept);
    out = rebuild(rest, end, out + kept);
    return {scratch.data(), out};
}

}  // namespace dos_text
