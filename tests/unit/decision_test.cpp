/*
 * Checks the path from an argument list to a decision, and from its outcome to an errorlevel and
 * the lines to write. A FakeClock supplies the time and counts its readings, which shows that bad
 * arguments and empty intervals are settled before the clock is touched. The outcome tests for
 * lines need no clock, since outcome_lines depends on the outcome passed in.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "main/decision.h"
#include "main/help_screen.h"

namespace vorlix {
namespace {

Arguments from_list(const std::vector<const char*>& list)
{
    return arguments_from_list({list.data(), list.size()});
}

// The arguments leave out the program name, which the loop adds; a now of nullopt stands for a
// clock that cannot be read.
struct DecideCase {
    std::vector<const char*> arguments;
    std::optional<ClockTime> now;
    Outcome outcome;
    int clock_reads;
    int errorlevel;
};

TEST(Decide, PicksTheOutcomeReadsTheClockOnlyWhenNeededAndEndsWithItsErrorlevel)
{
    constexpr ClockTime noon{12, 0};
    // Two arguments are always taken as times, so "/?" with "10:00" fails conversion instead of
    // showing help. "9:30" fails too, because its first two bytes are "9:", while "10:25" and
    // "1025" both decode to 10:25 and make an empty interval.
    const DecideCase cases[] = {
        {{}, noon, Outcome::usage_error, 0, 3},
        {{"10:00"}, noon, Outcome::usage_error, 0, 3},
        {{"a", "b", "c"}, noon, Outcome::usage_error, 0, 3},
        {{"/?"}, noon, Outcome::help, 0, 3},
        {{"/h"}, noon, Outcome::usage_error, 0, 3},
        {{"-?"}, noon, Outcome::usage_error, 0, 3},
        {{"/?x"}, noon, Outcome::usage_error, 0, 3},
        {{"/ ?"}, noon, Outcome::usage_error, 0, 3},
        {{"/?", "10:00", "11:00"}, noon, Outcome::usage_error, 0, 3},
        {{"/?", "10:00"}, noon, Outcome::conversion_error, 0, 1},
        {{"9:30", "10:00"}, noon, Outcome::conversion_error, 0, 1},
        {{"12:00", "12:00"}, noon, Outcome::empty_interval, 0, 3},
        {{"10:25", "1025"}, noon, Outcome::empty_interval, 0, 3},
        {{"10:00", "13:00"}, noon, Outcome::inside, 1, 0},
        {{"13:00", "14:00"}, noon, Outcome::outside, 1, 2},
        // A clock that cannot be read gives no answer rather than a wrong one.
        {{"10:00", "13:00"}, std::nullopt, Outcome::clock_error, 1, 1},
        {{"12:00", "12:00"}, std::nullopt, Outcome::empty_interval, 0, 3},
    };
    for (const DecideCase& c : cases) {
        // The first entry is skipped as the program name, so without it the first real argument
        // would be lost.
        std::vector<const char*> list = {"Vorlix"};
        list.insert(list.end(), c.arguments.begin(), c.arguments.end());
        SCOPED_TRACE(testing::PrintToString(std::vector<std::string>(c.arguments.begin(), c.arguments.end())));
        // A new clock for each case starts the count of readings at zero.
        FakeClock clock(c.now);
        const Decision decision = decide(from_list(list), clock);
        EXPECT_EQ(decision.outcome, c.outcome);
        EXPECT_EQ(clock.reads, c.clock_reads);
        EXPECT_EQ(errorlevel(decision.outcome), c.errorlevel);
    }
}

TEST(Decide, AnUnknownZoneIsNoAnswerAndNamesTheZone)
{
    FakeClock clock(std::nullopt, "Europe/Berln");
    // This interval covers every minute of the day, so any successful reading would give inside.
    const Decision decision = decide(from_list({"Vorlix", "00:00", "23:59"}), clock);
    EXPECT_EQ(decision.outcome, Outcome::unknown_zone);
    EXPECT_EQ(decision.reported_text, "Europe/Berln");
    EXPECT_EQ(errorlevel(decision.outcome), 1);
    EXPECT_TRUE(outcome_lines(decision.outcome).empty());
}

TEST(Decide, NamesTheFailingPiece)
{
    FakeClock clock;
    // Both halves of "ab:cd" are bad, but decoding stops at the hour, so "ab" is reported and "cd"
    // is not.
    const Decision decision = decide(from_list({"Vorlix", "10:00", "ab:cd"}), clock);
    EXPECT_EQ(decision.outcome, Outcome::conversion_error);
    EXPECT_EQ(decision.reported_text, "ab");
}

std::vector<std::string> lines_of(Outcome outcome)
{
    const auto lines = outcome_lines(outcome);
    return {lines.begin(), lines.end()};
}

// The texts themselves are checked byte for byte by the end-to-end tests;
// here, which outcome writes which kind of lines.
TEST(OutcomeLines, BelongToTheOutcomesThatWriteThem)
{
    EXPECT_TRUE(lines_of(Outcome::inside).empty());
    // The report of an unhandled error speaks for these.
    EXPECT_TRUE(lines_of(Outcome::conversion_error).empty());
    EXPECT_TRUE(lines_of(Outcome::clock_error).empty());
    EXPECT_EQ(lines_of(Outcome::help), std::vector<std::string>(help_screen.begin(), help_screen.end()));
    EXPECT_EQ(lines_of(Outcome::outside).size(), 1u);

    // Both errors in the command line say what is wrong, then the same
    // pointer to the help screen.
    const std::vector<std::string> usage = lines_of(Outcome::usage_error);
    const std::vector<std::string> empty = lines_of(Outcome::empty_interval);
    // These stop the test before the indexing below could run past a shorter list.
    ASSERT_EQ(usage.size(), 2u);
    ASSERT_EQ(empty.size(), 2u);
    EXPECT_NE(usage[0], empty[0]);
    EXPECT_EQ(usage[1], empty[1]);
    EXPECT_NE(usage[1].find("Vorlix /?"), std::string::npos);
}

}  // namespace
}  // namespace vorlix
