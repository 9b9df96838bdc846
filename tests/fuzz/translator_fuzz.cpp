// libFuzzer target: the copier, fed a random text cut at random buffer
// boundaries, must give exactly what the byte-at-a-time model gives.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "../dos_model.hpp"
#include "dos_text.hpp"

// libFuzzer calls the target by this name.
// NOLINTNEXTLINE(readability-identifier-naming)
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    std::vector<std::size_t> pieces(provider.ConsumeIntegralInRange<std::size_t>(0, 16));
    for (std::size_t& piece : pieces) piece = provider.ConsumeIntegralInRange<std::size_t>(0, 64);
    const std::string source = provider.ConsumeRemainingBytesAsString();

    dos_text::copier copier;
    std::string copied;
    std::size_t position = 0;
    for (std::size_t index = 0; position < source.size(); ++index) {
        std::size_t piece = index < pieces.size() ? pieces[index] : source.size() - position;
        piece = std::min(piece, source.size() - position);
        // Each buffer in memory of its own, so an overread past it is caught.
        std::vector<std::byte> input(piece);
        for (std::size_t offset = 0; offset < piece; ++offset)
            input[offset] = static_cast<std::byte>(source[position + offset]);
        std::vector<std::byte> scratch(dos_text::copier::output_room(piece));
        const auto text = copier.translate(input, scratch);
        copied.append(reinterpret_cast<const char*>(text.data()), text.size());
        position += piece;
    }
    if (copied != model_copy(source)) std::abort();
    return 0;
}
