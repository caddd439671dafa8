/*
 * Checks the exact bytes of a fault report and the message texts that go into it. The report tests
 * send a fault through write_fault_report and a LineOutput into a FakeSink, then compare what
 * arrived. The message tests call the FaultMessage factories directly and compare text() with
 * plain strings, so a wrong message shows up apart from a wrong report layout.
 */
#include <gtest/gtest.h>

#include <string>

#include "fake_sink.h"
#include "main/fault_report.h"

namespace vorlix {
namespace {

std::string report(const Fault& fault)
{
    // A sink that is not a console gets full buffers only, so a report this short stays in the
    // LineOutput until flush_at_exit. Without that call, written would still be empty here.
    FakeSink sink(false);
    LineOutput output(sink);
    EXPECT_FALSE(write_fault_report(output, fault).failed());
    output.flush_at_exit();
    return sink.written;
}

TEST(FaultReport, HasItsExactShape)
{
    const FaultMessage message = FaultMessage::conversion_error("9:");
    // The address is padded to eight upper-case hex digits, so 0x1A2B reads 00001A2B. The first
    // line ends in a bare LF and the last in CR LF.
    EXPECT_EQ(report({conversion_error_category, "Vorlix", 0x1A2Bu, message.text()}),
              "Exception EConvertError in module Vorlix at 00001A2B.\n"
              "'9:' is not a valid integer value.\r\n");
    EXPECT_EQ(report({io_error_category, "Vorlix.exe", 0xDEADBEEFu,
                      FaultMessage::io_error({101}).text()}),
              "Exception EInOutError in module Vorlix.exe at DEADBEEF.\nDisk full.\r\n");
}

TEST(FaultReport, AddsAPeriodOnlyWhereTheMessageLacksOne)
{
    // The period already there is not doubled, and an empty message stays empty instead of
    // becoming a lone period.
    EXPECT_EQ(report({"E", "m", 0, "done."}), "Exception E in module m at 00000000.\ndone.\r\n");
    EXPECT_EQ(report({"E", "m", 0, ""}), "Exception E in module m at 00000000.\n\r\n");
}

TEST(FaultMessage, ShowsThePieceAsData)
{
    EXPECT_EQ(FaultMessage::conversion_error("%s").text(), "'%s' is not a valid integer value");
    EXPECT_EQ(FaultMessage::conversion_error("%n").text(), "'%n' is not a valid integer value");
    constexpr char with_nul[] = "'\0x' is not a valid integer value";
    // The length is given because a view made from a bare char pointer would end at the NUL. On
    // the expected side, sizeof also counts the literal's closing NUL, hence the minus 1.
    EXPECT_EQ(FaultMessage::conversion_error(std::string_view("\0x", 2)).text(),
              std::string_view(with_nul, sizeof with_nul - 1));
}

TEST(FaultMessage, ShowsAZoneSafely)
{
    const std::string long_zone(200, 'Z');
    // The third zone is 11 bytes long, NUL included. Its LF, CR, ESC, DEL and NUL each become one
    // question mark, while percent signs and the byte 0xff pass unchanged.
    const std::pair<std::string_view, std::string> cases[] = {
        {"Europe/Berln", "The time zone 'Europe/Berln' in TZ is not known"},
        {":%s%n\xff", "The time zone ':%s%n\xff' in TZ is not known"},
        // A line end or an escape would change the report's lines.
        {std::string_view("a\nb\r\x1b[2J\x7f\0c", 11), "The time zone 'a?b??[2J??c' in TZ is not known"},
        {long_zone, "The time zone '" + long_zone.substr(0, FaultMessage::zone_shown) + "...' in TZ is not known"},
    };
    for (const auto& [zone, text] : cases) {
        const FaultMessage message = FaultMessage::unknown_zone(zone);
        EXPECT_EQ(message.text(), text);
        EXPECT_LT(message.text().size(), FaultMessage::capacity);
    }
}

TEST(FaultMessage, NamesTheIoErrorByNumber)
{
    const std::pair<int, std::string> cases[] = {
        {2, "File not found"},       {3, "Invalid filename"},
        {4, "Too many open files"},  {5, "File access denied"},
        {100, "Read beyond end of file"}, {101, "Disk full"},
        {106, "Invalid numeric input"}, {0, "I/O error 0"},
        {6, "I/O error 6"},          {32, "I/O error 32"},
        {233, "I/O error 233"},      {-1, "I/O error -1"},
        {2147483647, "I/O error 2147483647"},
    };
    for (const auto& [number, text] : cases) EXPECT_EQ(FaultMessage::io_error({number}).text(), text);
}

TEST(FaultMessage, ShowsAnUnnamedNumberAsANumber)
{
    // A system whose 5 is not "access denied" hands its numbers over unnamed.
    EXPECT_EQ(FaultMessage::io_error({5, true}).text(), "I/O error 5");
    // 101 would read "Disk full" without the flag; with it, the table of names is not used.
    EXPECT_EQ(FaultMessage::io_error({101, true}).text(), "I/O error 101");
    EXPECT_EQ(FaultMessage::io_error({9, true}).text(), "I/O error 9");
}

}  // namespace
}  // namespace vorlix
