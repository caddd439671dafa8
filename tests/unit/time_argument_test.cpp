/*
 * Checks how a time argument becomes an hour and a minute. The pieces are cut by position,
 * convert_piece reads each as an integer, and decode_time_arguments joins the steps for two
 * arguments and names the first piece that fails. The tests follow the same order, from the
 * cutting to the complete decoding, so the earliest failing test points at the step at fault.
 */
#include <gtest/gtest.h>

#include <string>

#include "timewindow/time_argument.h"

namespace vorlix {
namespace {

struct PieceCase {
    std::string argument;
    std::string hour;
    std::string minute;
};

TEST(TimeArgumentPieces, AreCutByPosition)
{
    // The hour is the first two characters and the minute the last two, whatever stands between:
    // "10:25:30" gives 10 and 30. In a short argument the pieces overlap, so "7:5" gives "7:" and
    // ":5", and "7" serves as both.
    const PieceCase cases[] = {
        {"10:25", "10", "25"},  {"1025", "10", "25"},     {"10.25", "10", "25"},
        {"10:25:30", "10", "30"}, {"07", "07", "07"},     {"7", "7", "7"},
        {"7:5", "7:", ":5"},    {"9:30", "9:", "30"},     {"-1:00", "-1", "00"},
        {"abc", "ab", "bc"},
    };
    for (const PieceCase& c : cases) {
        EXPECT_EQ(hour_piece(c.argument), c.hour) << c.argument;
        EXPECT_EQ(minute_piece(c.argument), c.minute) << c.argument;
    }
}

struct ConversionCase {
    std::string piece;
    bool converts;
    std::int32_t value;
};

TEST(ConvertPiece, FollowsTheIntegerSyntax)
{
    // Hex digits fill all 32 bits, so "$FFFFFFFF" is -1, while a ninth digit fails. Decimal
    // numbers must fit the signed range: 2147483647 converts and 2147483648 does not. The lowest
    // value is written as a subtraction because 2147483648 alone does not fit an int.
    const ConversionCase cases[] = {
        {"0", true, 0},          {"9", true, 9},           {"07", true, 7},
        {"99", true, 99},        {" 5", true, 5},          {"+5", true, 5},
        {"-7", true, -7},        {"-0", true, 0},          {"$F", true, 15},
        {"xa", true, 10},        {"X9", true, 9},          {"0x1F", true, 31},
        {"0X1f", true, 31},      {"   12", true, 12},      {"$FFFFFFFF", true, -1},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483647 - 1},
        // Failures: nothing may follow the digits, a tab is not a blank, a
        // sign or marker needs a digit, and a sign never takes a marker.
        {"", false, 0},          {" ", false, 0},          {"  ", false, 0},
        {"5 ", false, 0},        {"\t5", false, 0},        {"9:", false, 0},
        {":5", false, 0},        {"+", false, 0},          {"-", false, 0},
        {"$", false, 0},         {"x", false, 0},          {"0x", false, 0},
        {"0X", false, 0},        {"-$5", false, 0},        {"+x5", false, 0},
        {"xg", false, 0},        {"$ 5", false, 0},        {"--5", false, 0},
        {"00x1", false, 0},      {"1x", false, 0},         {"\xB9", false, 0},
        {"2147483648", false, 0}, {"-2147483649", false, 0}, {"$100000000", false, 0},
    };
    for (const ConversionCase& c : cases) {
        const auto value = convert_piece(c.piece);
        // This has to stop the test on a mismatch, since reading the value of an empty optional is
        // undefined.
        ASSERT_EQ(value.has_value(), c.converts) << '"' << c.piece << '"';
        if (c.converts) {
            EXPECT_EQ(*value, c.value) << '"' << c.piece << '"';
        }
    }
}

// Every text of one or two bytes, against the plain list of what a piece
// may be: 206 texts convert and nothing else does.
TEST(ConvertPiece, AcceptsExactlyTheShortNumbers)
{
    // The bytes are compared as numbers from 0 to 255, which keeps locale and the sign of char out
    // of the expectation.
    const auto is_digit = [](int c) { return c >= '0' && c <= '9'; };
    const auto is_hex = [&](int c) {
        return is_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    };
    int accepted = 0;
    for (int first = 0; first < 256; ++first) {
        // A second of -1 stands for a text of one byte.
        for (int second = -1; second < 256; ++second) {
            std::string piece(1, static_cast<char>(first));
            if (second >= 0) piece += static_cast<char>(second);
            bool expected = false;
            if (second < 0) {
                expected = is_digit(first);
            } else if (first == ' ' || first == '+' || first == '-') {
                expected = is_digit(second);
            } else if (first == '$' || first == 'x' || first == 'X') {
                expected = is_hex(second);
            } else {
                // Two digits are the only other pair, so "0x" fails here: the marker has no digit
                // after it.
                expected = is_digit(first) && is_digit(second);
            }
            const bool converts = convert_piece(piece).has_value();
            EXPECT_EQ(converts, expected) << "bytes " << first << ", " << second;
            accepted += converts ? 1 : 0;
        }
    }
    // The sum is 10 single digits, 3 * 10 pairs of a blank or sign and a digit, 3 * 22 pairs of a
    // marker and a hex digit, and 10 * 10 pairs of digits: 10 + 30 + 66 + 100 = 206.
    EXPECT_EQ(accepted, 206);
}

struct DecodeCase {
    std::string time1;
    std::string time2;
    ClockTime start;
    ClockTime end;
};

TEST(DecodeTimeArguments, DecodesHourAndMinuteOfBoth)
{
    // Values are not checked against the clock's range, so 24:00 and 12:75 pass as they are.
    // Negative values wrap into 16 unsigned bits: -1 becomes 65535 and -7 becomes 65529, while -0
    // is plain 0.
    const DecodeCase cases[] = {
        {"10:25", "15:40", {10, 25}, {15, 40}},
        {"10:25:30", "0700", {10, 30}, {7, 0}},
        {"x9:$F", "7", {9, 15}, {7, 7}},
        {" 9: 5", "+9:-1", {9, 5}, {9, 65535}},
        {"-1:00", "-7:-0", {65535, 0}, {65529, 0}},
        {"24:00", "12:75", {24, 0}, {12, 75}},
    };
    for (const DecodeCase& c : cases) {
        const DecodedTimes times = decode_time_arguments(c.time1, c.time2);
        ASSERT_FALSE(times.failed) << c.time1 << ' ' << c.time2;
        EXPECT_EQ(times.time1, c.start) << c.time1;
        EXPECT_EQ(times.time2, c.end) << c.time2;
    }
}

struct FailureCase {
    std::string time1;
    std::string time2;
    std::string failing_piece;
};

TEST(DecodeTimeArguments, NamesOnlyTheFirstFailingPiece)
{
    // The order is hour then minute of the first time, then the same for the second. So "10:5"
    // with "zz" names ":5", and the second time is named only when the first converts completely.
    const FailureCase cases[] = {
        {"9:30", "10:00", "9:"},   {"10:5", "zz", ":5"},   {"10:00", "9:30", "9:"},
        {"10:00", "10:5", ":5"},   {"ab:cd", "zz:zz", "ab"}, {"/?", "10:00", "/?"},
        {"9 :5 ", "10:00", "9 "},  {"%s:%n", "10:00", "%s"},
    };
    for (const FailureCase& c : cases) {
        const DecodedTimes times = decode_time_arguments(c.time1, c.time2);
        ASSERT_TRUE(times.failed) << c.time1 << ' ' << c.time2;
        EXPECT_EQ(times.failing_piece, c.failing_piece) << c.time1 << ' ' << c.time2;
    }
}

}  // namespace
}  // namespace vorlix
