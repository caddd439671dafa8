#include "fault_report.h"

#include <algorithm>
#include <array>

namespace {

struct IoErrorText {
    int number;
    std::string_view text;
};

constexpr std::array<IoErrorText, 7> io_error_texts = {{
    {2, "File not found"},
    {3, "Invalid filename"},
    {4, "Too many open files"},
    {5, "File access denied"},
    {100, "Read beyond end of file"},
    {101, "Disk full"},
    {106, "Invalid numeric input"},
}};

// Numbers are put together by hand: no text from outside ever reaches a
// format string.
std::string_view decimal(int number, std::array<char, 12>& digits)
{
    auto magnitude = static_cast<std::uint32_t>(number);
    if (number < 0) magnitude = 0u - magnitude;
    std::size_t first = digits.size();
    do {
        digits[--first] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (number < 0) digits[--first] = '-';
    return {digits.data() + first, digits.size() - first};
}

std::string_view hexadecimal8(std::uint32_t value, std::array<char, 8>& digits)
{
    constexpr std::string_view hex_digits = "0123456789ABCDEF";
    for (std::size_t index = digits.size(); index-- > 0;) {
        digits[index] = hex_digits[value & 0xFu];
        value >>= 4;
    }
    return {digits.data(), digits.size()};
}

}  // namespace

void FaultMessage::append(std::string_view text)
{
    const std::size_t taken = std::min(text.size(), capacity - length_);
    std::copy_n(text.data(), taken, bytes_ + length_);
    length_ += taken;
}

FaultMessage FaultMessage::conversion_error(std::string_view piece)
{
    FaultMessage message;
    message.append("'");
    message.append(piece);
    message.append("' is not a valid integer value");
    return message;
}

FaultMessage FaultMessage::io_error(IoError error)
{
    FaultMessage message;
    if (!error.unnamed) {
        for (const IoErrorText& known : io_error_texts) {
            if (known.number == error.code) {
                message.append(known.text);
                return message;
            }
        }
    }
    std::array<char, 12> digits;
    message.append("I/O error ");
    message.append(decimal(error.code, digits));
    return message;
}

FaultMessage FaultMessage::clock_error()
{
    FaultMessage message;
    message.append("The local time cannot be read");
    return message;
}

IoError write_fault_report(LineOutput& output, const Fault& fault)
{
    std::array<char, 8> location;
    const bool needs_period = !fault.message.empty() && fault.message.back() != '.';
    return output.write_line({
        "Exception ", fault.category, " in module ", fault.module, " at ",
        hexadecimal8(fault.location, location), ".\n",
        fault.message, needs_period ? "." : "",
    });
}
