// The conversions of a trace line, by hand; see line_format.h.
#include "platform/kit/line_format.h"

#include <cstdint>
#include <cstring>

namespace kit {

namespace {

// Expands a printf-style format in one pass, without calling printf. FormatLine copies the literal
// text up to each '%', ReadConversion turns what follows into a Conversion, and the value is then
// drawn from the argument list and written through Output, numbers by way of PutNumber. Output
// holds the one write position and refuses what does not fit, so each step answers true or false
// and the first false ends the loop with -1. Arguments are drawn in the format's order, and a
// conversion must be accepted before its argument is taken.
struct Conversion {
    bool left = false;
    bool zeros = false;
    size_t width = 0;
    bool precise = false;
    size_t precision = 0;
    int length = 0; // -2 hh, -1 h, 0, 1 l, 2 ll, 3 z
    char type = 0;
};

// Keeps at_ below end_ throughout: the constructor needs a size of at least 1, and Put and Fill
// refuse a count that would use the last byte, which Finish needs for the terminator. A size of 8
// thus takes 7 characters.
class Output {
public:
    Output(char *text, size_t size) : text_(text), end_(text + size), at_(text) {}

    bool Put(const char *bytes, size_t count)
    {
        if (count >= static_cast<size_t>(end_ - at_))
            return false;
        std::memcpy(at_, bytes, count);
        at_ += count;
        return true;
    }
    bool Fill(char c, size_t count)
    {
        if (count >= static_cast<size_t>(end_ - at_))
            return false;
        std::memset(at_, c, count);
        at_ += count;
        return true;
    }
    // The text padded to the conversion's width.
    bool Padded(const Conversion &conversion, const char *bytes, size_t count, char pad = ' ')
    {
        const size_t padding = conversion.width > count ? conversion.width - count : 0;
        // Zeros behind a number would change its value, so padding on the right is blank whatever
        // pad says.
        if (conversion.left)
            return Put(bytes, count) && Fill(' ', padding);
        return Fill(pad, padding) && Put(bytes, count);
    }
    int Finish()
    {
        *at_ = '\0';
        return static_cast<int>(at_ - text_);
    }

private:
    char *text_;
    char *end_;
    char *at_;
};

// Reads "%[flags][width][.precision][length]type" after the '%'; false for
// what is left to vsnprintf.
bool ReadConversion(const char *&format, Conversion &conversion)
{
    // Flags come in any order and may repeat. A leading 0 is taken here, so "%08d" means zeros and
    // a width of 8.
    for (;; ++format) {
        if (*format == '-')
            conversion.left = true;
        else if (*format == '0')
            conversion.zeros = true;
        else if (*format == '+' || *format == ' ' || *format == '#' || *format == '\'')
            return false;
        else
            break;
    }
    for (; *format >= '0' && *format <= '9'; ++format)
        conversion.width = conversion.width * 10 + static_cast<size_t>(*format - '0');
    if (*format == '*' || conversion.width > 4096)
        return false;
    if (*format == '.') {
        conversion.precise = true;
        // No digits after the point leave the precision 0, as in C: "%.s" prints nothing.
        for (++format; *format >= '0' && *format <= '9'; ++format)
            conversion.precision = conversion.precision * 10 + static_cast<size_t>(*format - '0');
        if (*format == '*')
            return false;
    }
    if (*format == 'h') {
        conversion.length = format[1] == 'h' ? -2 : -1;
        format += conversion.length == -2 ? 2 : 1;
    } else if (*format == 'l') {
        conversion.length = format[1] == 'l' ? 2 : 1;
        format += conversion.length;
    } else if (*format == 'z') {
        conversion.length = 3;
        ++format;
    }
    conversion.type = *format;
    // A precision on a number sets its least count of digits, which PutNumber does not do, and 'l'
    // before s or c means wide characters; both are refused.
    switch (conversion.type) {
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
        return !conversion.precise;
    case 'c':
        return !conversion.precise && conversion.length == 0;
    case 's':
        return conversion.length == 0;
    default:
        return false;
    }
}

bool PutNumber(Output &output, const Conversion &conversion, va_list &args)
{
    const bool isSigned = conversion.type == 'd' || conversion.type == 'i';
    uint64_t magnitude = 0;
    bool negative = false;
    if (isSigned) {
        int64_t value = 0;
        switch (conversion.length) {
        // Types narrower than int arrive promoted to int, so they are read as int and cut
        // afterwards: 300 under %hhd prints 44.
        case -2: value = static_cast<signed char>(va_arg(args, int)); break;
        case -1: value = static_cast<short>(va_arg(args, int)); break;
        case 1: value = va_arg(args, long); break;
        case 2: value = va_arg(args, long long); break;
        case 3: value = static_cast<int64_t>(va_arg(args, size_t)); break;
        default: value = va_arg(args, int); break;
        }
        negative = value < 0;
        // Negated as unsigned, since the lowest int64_t has no positive counterpart; its
        // magnitude, 2^63, fits here.
        magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    } else {
        switch (conversion.length) {
        case -2: magnitude = static_cast<unsigned char>(va_arg(args, unsigned)); break;
        case -1: magnitude = static_cast<unsigned short>(va_arg(args, unsigned)); break;
        case 1: magnitude = va_arg(args, unsigned long); break;
        case 2: magnitude = va_arg(args, unsigned long long); break;
        case 3: magnitude = va_arg(args, size_t); break;
        default: magnitude = va_arg(args, unsigned); break;
        }
    }
    // Filled from the end, as the lowest digit comes out first. 64 bits take at most 20 decimal
    // digits, 21 characters with the sign.
    char digits[24];
    char *end = digits + sizeof digits;
    char *at = end;
    const bool hex = conversion.type == 'x' || conversion.type == 'X';
    const char *alphabet = conversion.type == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    do {
        *--at = alphabet[hex ? magnitude % 16 : magnitude % 10];
        magnitude = hex ? magnitude / 16 : magnitude / 10;
    } while (magnitude != 0);
    const auto count = static_cast<size_t>(end - at);
    const size_t sign = negative ? 1 : 0;
    // The sign goes before the zeros: -42 under "%06d" has two digits and a sign, so three zeros
    // follow the '-', giving "-00042". The flag '-' overrides 0.
    if (conversion.zeros && !conversion.left) {
        const size_t zeros = conversion.width > count + sign ? conversion.width - count - sign : 0;
        return (!negative || output.Put("-", 1)) && output.Fill('0', zeros) && output.Put(at, count);
    }
    if (negative)
        *--at = '-';
    return output.Padded(conversion, at, count + sign);
}

} // namespace

int FormatLine(char *text, size_t size, const char *format, va_list args)
{
    if (size == 0)
        return -1;
    // Drawn from a copy, so that after -1 the caller can still hand args to vsnprintf from the
    // first argument. By then text may hold part of a line without a terminator.
    va_list values;
    va_copy(values, args);
    Output output(text, size);
    bool fits = true;
    while (fits && *format != '\0') {
        const char *percent = std::strchr(format, '%');
        const size_t literal = percent != nullptr ? static_cast<size_t>(percent - format) : std::strlen(format);
        fits = output.Put(format, literal);
        if (percent == nullptr || !fits)
            break;
        format = percent + 1;
        if (*format == '%') {
            fits = output.Put("%", 1);
            ++format;
            continue;
        }
        Conversion conversion;
        if (!ReadConversion(format, conversion)) {
            fits = false;
            break;
        }
        ++format;
        if (conversion.type == 's') {
            const char *string = va_arg(values, const char *);
            if (string == nullptr) // as glibc shows it
                string = conversion.precise && conversion.precision < 6 ? "" : "(null)";
            // With a precision, no more than that many bytes are read, so the string needs no
            // terminator within them.
            const size_t length = conversion.precise ? strnlen(string, conversion.precision) : std::strlen(string);
            fits = output.Padded(conversion, string, length);
        } else if (conversion.type == 'c') {
            const char c = static_cast<char>(va_arg(values, int));
            fits = output.Padded(conversion, &c, 1);
        } else {
            fits = PutNumber(output, conversion, values);
        }
    }
    va_end(values);
    return fits ? output.Finish() : -1;
}

} // namespace kit
