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
