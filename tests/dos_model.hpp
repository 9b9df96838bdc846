// What copying one DOS text onto another gives, one byte at a time: the
// reference the tests hold the real translation to.
#pragma once

#include <string>

inline std::string model_copy(const std::string& source) {
    std::string copied;
    for (char byte : source) {
        if (byte == '\x1A') break;
        if (byte == '\r') continue;
        if (byte == '\n') copied += '\r';
        copied += byte;
    }
    return copied;
}

// Every byte value once, 0x00 to 0xFF.
inline std::string all_byte_values() {
    std::string bytes;
    for (int value = 0; value < 256; ++value) bytes += static_cast<char>(value);
    return bytes;
}
