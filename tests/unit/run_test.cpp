/*
 * Runs the whole program logic on fakes for clock, sink and image, and checks the exit code, the
 * delivered bytes, the number of writes and the places named in reports. An ordinary outcome
 * writes its fixed lines, while a failed conversion, clock read or write produces a report through
 * the same sink and exit code 1. A write that fails only in the last flush changes nothing, which
 * is why many cases come in a console and a non-console form.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "fake_sink.h"
#include "main/decision.h"
#include "main/help_screen.h"
#include "main/run.h"

namespace vorlix {
namespace {

// The program's file and load address as a report names them: always the
// same here, and every address asked for is kept.
class FakeImage final : public ProgramImage {
public:
    std::string_view module_name() override { return "Vorlix"; }
    // The offset is the same for every address, so the expected report text stays constant. The
    // addresses kept here are what tells one place of failure from another.
    std::uint32_t offset_of(const void* address) override
    {
        addresses.push_back(address);
        return 0x1A2Bu;
    }
    std::vector<const void*> addresses;
};

// The message is passed without its final period, which the report adds. The string has to match
// the layout that write_fault_report produces, down to the bare LF after the first line.
std::string report(std::string_view category, std::string_view message)
{
    return "Exception " + std::string(category) + " in module Vorlix at 00001A2B.\n"
           + std::string(message) + ".\r\n";
}

// The first count of an outcome's lines, as bytes; all of them by default.
std::string lines_of(Outcome outcome, std::size_t count = SIZE_MAX)
{
    std::string bytes;
    for (const std::string_view line : outcome_lines(outcome)) {
        // The test comes before the decrement: a count of 2 adds two lines and stops at the third,
        // and a count of 0 adds none. The default SIZE_MAX is never used up.
        if (count-- == 0) break;
        (bytes += line) += "\r\n";
    }
    return bytes;
}

// These strings are built before main runs, so outcome_lines must not rely on data that another
// source file sets up at run time.
const std::string usage_error = lines_of(Outcome::usage_error);
const std::string empty_interval = lines_of(Outcome::empty_interval);
const std::string outside = lines_of(Outcome::outside);

// The flag asks for the bare number. Without it, 5 would be reported as "File access denied".
constexpr IoError eio{5, true};      // a POSIX EIO, shown as its number
constexpr IoError pipe_gone{32, true};
constexpr IoError disk_full{101, false};

// A failed write counts in writes but adds nothing to delivered. A now without a value stands for
// a clock that cannot be read.
struct RunCase {
    const char* what;
    std::vector<const char*> arguments;
    std::optional<ClockTime> now;
    bool console;
    std::vector<IoError> failures;  // of each write in turn
    std::string delivered;          // the bytes of the writes that succeeded
    std::size_t writes;             // how many writes were asked for
    int exit_code;
};

TEST(Run, WritesTheOutcomeOrTheReportAndEndsWithItsCode)
{
    const std::string help = lines_of(Outcome::help);
    const RunCase cases[] = {
        {"inside", {"10:00", "13:00"}, ClockTime{12, 0}, false, {}, "", 0, 0},
        {"outside", {"10:00", "11:00"}, ClockTime{12, 0}, false, {}, outside, 1, 2},
        {"usage error", {}, ClockTime{12, 0}, false, {}, usage_error, 1, 3},
        {"usage error on a console", {"a"}, ClockTime{12, 0}, true, {}, usage_error, 2, 3},
        {"empty interval", {"12:00", "12:00"}, ClockTime{12, 0}, false, {}, empty_interval, 1, 3},
        {"help", {"/?"}, ClockTime{12, 0}, false, {}, help, (help.size() + 127) / 128, 3},
        {"help on a console", {"/?"}, ClockTime{12, 0}, true, {}, help, help_screen.size(), 3},
        {"conversion error", {"9:30", "10:00"}, ClockTime{12, 0}, false, {},
         report("EConvertError", "'9:' is not a valid integer value"), 1, 1},
        {"clock that cannot be read", {"10:00", "11:00"}, std::nullopt, false, {},
         report("EClockError", "The local time cannot be read"), 1, 1},
        // The last write, at the end of the run, cannot change the code.
        {"outside, last write fails", {"10:00", "11:00"}, ClockTime{12, 0}, false, {pipe_gone}, "", 1, 2},
        {"usage error, last write fails", {}, ClockTime{12, 0}, false, {disk_full}, "", 1, 3},
        {"conversion report, last write fails", {"ab", "cd"}, ClockTime{12, 0}, false, {eio}, "", 1, 1},
        // A console is written at every line end, where a failure is reported.
        {"outside on a failing console", {"10:00", "11:00"}, ClockTime{12, 0}, true, {eio},
         report("EInOutError", "I/O error 5"), 2, 1},
        {"usage error on a full console", {}, ClockTime{12, 0}, true, {disk_full},
         report("EInOutError", "Disk full"), 2, 1},
        {"help, console fails at line 3", {"/?"}, ClockTime{12, 0}, true, {{}, {}, eio},
         lines_of(Outcome::help, 2) + report("EInOutError", "I/O error 5"), 4, 1},
        {"report itself fails", {"10:00", "11:00"}, ClockTime{12, 0}, true, {eio, eio}, "", 2, 1},
        // Elsewhere the first full buffer is the first write that can fail.
        {"help into a pipe with no reader", {"/?"}, ClockTime{12, 0}, false, {pipe_gone},
         report("EInOutError", "I/O error 32"), 2, 1},
        {"help, second buffer fails", {"/?"}, ClockTime{12, 0}, false, {{}, {2}},
         help.substr(0, 128) + report("EInOutError", "File not found"), 3, 1},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<const char*> list = {"Vorlix"};
        list.insert(list.end(), c.arguments.begin(), c.arguments.end());
        // Each case gets its own clock, sink and image, because their counts and records add up
        // over a run.
        FakeClock clock(c.now);
        FakeSink sink(c.console);
        sink.failures = c.failures;
        FakeImage image;
        EXPECT_EQ(run(arguments_from_list({list.data(), list.size()}), clock, sink, image), c.exit_code);
        EXPECT_EQ(sink.written, c.delivered);
        EXPECT_EQ(sink.writes.size(), c.writes);
        // The run for "inside" writes nothing, so its sink must not even be prepared.
        EXPECT_EQ(sink.preparations, c.writes == 0 ? 0 : 1);
    }
}

TEST(Run, AnUnknownZoneEndsWithTheClocksReport)
{
    // This interval covers the whole day, so any time that could be read would end in 0. The code
    // 1 can only come from the clock's failure.
    const std::vector<const char*> list = {"Vorlix", "00:00", "23:59"};
    FakeClock clock(std::nullopt, "Foo");
    FakeSink sink(false);
    FakeImage image;
    EXPECT_EQ(run(arguments_from_list({list.data(), list.size()}), clock, sink, image), 1);
    EXPECT_EQ(sink.written, report("EClockError", "The time zone 'Foo' in TZ is not known"));
}

TEST(Run, EachKindOfReportNamesItsOwnPlace)
{
    // Makes one failing run and gives back the address its report asked for. The sink is a
    // console, so a failed write surfaces at the line end and not in the last flush, where it
    // would be ignored.
    const auto location = [](std::vector<const char*> list, std::optional<ClockTime> now,
                             std::vector<IoError> failures) {
        FakeClock clock(now);
        FakeSink sink(true);
        sink.failures = std::move(failures);
        FakeImage image;
        run(arguments_from_list({list.data(), list.size()}), clock, sink, image);
        // An ASSERT cannot be used in a function that returns a value, so the check goes on after
        // a failure and the next line guards front() against an empty list.
        EXPECT_EQ(image.addresses.size(), 1u);
        return image.addresses.empty() ? nullptr : image.addresses.front();
    };
    // The first run fails on "9:" in the first time and the second on ":5" in the second time.
    // Both must name the same place, as they are the same kind of fault.
    const void* time1_fails = location({"V", "9:30", "10:00"}, ClockTime{12, 0}, {});
    const void* time2_fails = location({"V", "10:00", "10:5"}, ClockTime{12, 0}, {});
    const void* write_fails = location({"V", "10:00", "11:00"}, ClockTime{12, 0}, {eio});
    const void* clock_fails = location({"V", "10:00", "11:00"}, std::nullopt, {});
    EXPECT_EQ(time1_fails, time2_fails);
    EXPECT_NE(time1_fails, write_fails);
    EXPECT_NE(time1_fails, clock_fails);
    EXPECT_NE(write_fails, clock_fails);
}

TEST(Run, NoReportIsMadeWhereNothingFails)
{
    FakeClock clock(ClockTime{12, 0});
    FakeSink sink(true);
    FakeImage image;
    const std::vector<const char*> list = {"Vorlix", "/?"};
    EXPECT_EQ(run(arguments_from_list({list.data(), list.size()}), clock, sink, image), 3);
    // The image is asked for an offset only when a report is made, so an empty list proves that
    // there was none.
    EXPECT_TRUE(image.addresses.empty());
    EXPECT_EQ(clock.reads, 0);
}

}  // namespace
}  // namespace vorlix
