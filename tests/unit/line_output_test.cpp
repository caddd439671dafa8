/*
 * Checks when a LineOutput passes its bytes on to a sink and when it tells of a failed write. A
 * console gets each line at its end; any other sink gets full buffers of 128 bytes, with the rest
 * following at flush_at_exit. The FakeSink records every write and fails chosen ones, so the tests
 * can compare both the sizes of the writes and the bytes delivered.
 */
#include <gtest/gtest.h>

#include <string>

#include "fake_sink.h"
#include "main/line_output.h"

namespace vorlix {
namespace {

TEST(LineOutput, OnAConsoleWritesEachLineAtItsEnd)
{
    FakeSink sink(true);
    LineOutput output(sink);
    EXPECT_EQ(output.write_line("one").code, 0);
    EXPECT_EQ(output.write_line({"t", "w", "o"}).code, 0);
    output.flush_at_exit();
    EXPECT_EQ(sink.writes, (std::vector<std::string>{"one\r\n", "two\r\n"}));
    EXPECT_EQ(sink.preparations, 1);
}

TEST(LineOutput, OnAConsoleALongLineGoesOutIn128ByteWrites)
{
    FakeSink sink(true);
    LineOutput output(sink);
    const std::string line(200, 'x');
    EXPECT_EQ(output.write_line(line).code, 0);
    ASSERT_EQ(sink.writes.size(), 2u);
    // The line has 202 bytes with its CR LF: 128 go out when the buffer is full and 74 at the line
    // end.
    EXPECT_EQ(sink.writes[0].size(), 128u);
    EXPECT_EQ(sink.written, line + "\r\n");
}

TEST(LineOutput, ElsewhereWritesOnlyFullBuffersAndTheRestAtExit)
{
    FakeSink sink(false);
    LineOutput output(sink);
    const std::string line(60, 'y');  // 62 bytes with CR LF
    for (int i = 0; i < 3; ++i) EXPECT_EQ(output.write_line(line).code, 0);
    ASSERT_EQ(sink.writes.size(), 1u);
    // Two lines make 124 bytes, so the buffer fills four bytes into the third, and 186 - 128 = 58
    // bytes wait for the exit.
    EXPECT_EQ(sink.writes[0].size(), 128u);
    output.flush_at_exit();
    ASSERT_EQ(sink.writes.size(), 2u);
    EXPECT_EQ(sink.writes[1].size(), 3u * 62 - 128);
    EXPECT_EQ(sink.written, line + "\r\n" + line + "\r\n" + line + "\r\n");
    EXPECT_EQ(sink.preparations, 1);
}

TEST(LineOutput, NothingIsWrittenOrAskedWithoutALine)
{
    FakeSink sink(false);
    LineOutput output(sink);
    output.flush_at_exit();
    EXPECT_TRUE(sink.writes.empty());
    // The sink is prepared at the first write, not when the LineOutput is made or flushed empty.
    EXPECT_EQ(sink.preparations, 0);
}

TEST(LineOutput, AFailedWriteIsReportedAfterItsLineOnly)
{
    FakeSink sink(false);
    sink.failures = {{32}};
    LineOutput output(sink);
    const std::string line(100, 'z');
    EXPECT_EQ(output.write_line(line).code, 0);
    // The buffer fills in the middle of this line; its write fails there, and
    // the failure is told when the line is done, once.
    EXPECT_EQ(output.write_line(line).code, 32);
    // The second line brings the total to 204 bytes. The 128 of the failed write are not sent
    // again, and the 76 behind them are dropped too, so the next line starts with an empty buffer.
    EXPECT_EQ(sink.writes.size(), 1u);
    EXPECT_EQ(output.write_line("after").code, 0);
    output.flush_at_exit();
    EXPECT_EQ(sink.written, "after\r\n");
}

TEST(LineOutput, AFailureOnAConsoleIsToldForThatLine)
{
    FakeSink sink(true);
    // Failures go by position: the first write succeeds, the second fails with 5, and writes past
    // the end of the list succeed.
    sink.failures = {{}, {5}};
    LineOutput output(sink);
    EXPECT_EQ(output.write_line("first").code, 0);
    EXPECT_EQ(output.write_line("second").code, 5);
    EXPECT_EQ(output.write_line("third").code, 0);
    EXPECT_EQ(sink.written, "first\r\nthird\r\n");
}

TEST(LineOutput, AFailureAtExitIsIgnored)
{
    FakeSink sink(false);
    sink.failures = {{28}};
    LineOutput output(sink);
    // The line is only buffered at this point, so write_line has no failure to tell yet.
    EXPECT_EQ(output.write_line("Time is not in interval").code, 0);
    output.flush_at_exit();
    EXPECT_EQ(sink.writes, std::vector<std::string>{"Time is not in interval\r\n"});
    EXPECT_TRUE(sink.written.empty());
}

}  // namespace
}  // namespace vorlix
