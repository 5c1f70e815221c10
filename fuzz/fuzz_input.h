// The bytes of one fuzz input, read from the front as the decisions of a
// scene: a byte, a word, a run of bytes, a text. Past the end every read
// gives zero or nothing, so any input is a whole scene.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzzing {

using Bytes = std::vector<uint8_t>;

class FuzzInput {
public:
    FuzzInput(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    bool Empty() const { return at_ >= size_; }

    uint8_t Byte() { return Empty() ? 0 : data_[at_++]; }

    uint32_t Word()
    {
        uint32_t word = 0;
        for (int i = 0; i < 4; ++i)
            word = word << 8 | Byte();
        return word;
    }

    Bytes Take(size_t count)
    {
        count = std::min(count, size_ - std::min(at_, size_));
        Bytes bytes(data_ + at_, data_ + at_ + count);
        at_ += count;
        return bytes;
    }

    // A length byte, then that many bytes (at most `most`), up to the first NUL.
    std::string Text(size_t most = 255)
    {
        const Bytes bytes = Take(Byte() % (most + 1));
        std::string text(bytes.begin(), bytes.end());
        return text.substr(0, text.find('\0'));
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

} // namespace fuzzing
