/*
 * Checks the way from raw arguments to an exit code. Arguments come from a list or from a single
 * command line, decide turns them and the clock into an Outcome, and errorlevel and outcome_lines
 * map that outcome to a number and to fixed texts. The FakeClock counts its reads, which lets the
 * tests prove that an outcome settled by the arguments alone leaves the clock untouched.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_clock.h"
#include "main/front_end.h"
#include "main/help_screen.h"

namespace {

Arguments from_list(const std::vector<const char*>& list)
{
    return arguments_from_list({list.data(), list.size()});
}

TEST(ArgumentsFromList, SkipsTheProgramNameAndEmptyEntries)
{
    const Arguments none = from_list({"Vorlix"});
    EXPECT_EQ(none.count, 0u);

    // Empty entries are dropped wherever they stand, so five entries after the program name count
    // as two and the second time is still found.
    const Arguments two = from_list({"Vorlix", "", "22:00", "", "06:00", ""});
    EXPECT_EQ(two.count, 2u);
    EXPECT_EQ(two.first, "22:00");
    EXPECT_EQ(two.second, "06:00");

    // A third argument is still counted, and that count is what makes decide answer with a usage
    // error.
    EXPECT_EQ(from_list({"Vorlix", "a", "b", "c"}).count, 3u);
    EXPECT_EQ(from_list({}).count, 0u);
}

TEST(ArgumentsFromCommandLine, DropsTheProgramNameAndCountsTheRest)
{
    ArgumentWords words;
    // The program name goes together with its quotes, and the quoted empty word is skipped just as
    // an empty list entry is. The result is compared before words is handed to the next call.
    const Arguments two = arguments_from_command_line("\"C:\\bin\\Vorlix.exe\" \"\" 22:00 06:00", words);
    EXPECT_EQ(two.count, 2u);
    EXPECT_EQ(two.first, "22:00");
    EXPECT_EQ(two.second, "06:00");

    EXPECT_EQ(arguments_from_command_line("Vorlix", words).count, 0u);
    EXPECT_EQ(arguments_from_command_line("", words).count, 0u);
    // Quotes keep the blank inside one word, so this is one argument and not two times.
    const Arguments one = arguments_from_command_line("Vorlix \"10:00 11:00\"", words);
    EXPECT_EQ(one.count, 1u);
    EXPECT_EQ(one.first, "10:00 11:00");
    EXPECT_EQ(arguments_from_command_line("Vorlix a b c d e", words).count, 5u);
}

// The arguments leave out the program name, which the loop puts in front. clock_reads is the exact
// number of reads expected, not an upper limit.
struct DecideCase {
    std::vector<const char*> arguments;
    Outcome outcome;
    int clock_reads;
};

TEST(Decide, PicksTheOutcomeAndReadsTheClockOnlyWhenNeeded)
{
    // Help needs "/?" as the only argument. Beside one other argument it is taken for a time and
    // fails to convert, and beside two the count is already wrong. "10:25" and "1025" decode to
    // the same time, so they form an empty interval. The clock stands at 12:00, which puts 10:00
    // to 13:00 around it and 13:00 to 14:00 after it.
    const DecideCase cases[] = {
        {{}, Outcome::usage_error, 0},
        {{"10:00"}, Outcome::usage_error, 0},
        {{"a", "b", "c"}, Outcome::usage_error, 0},
        {{"/?"}, Outcome::help, 0},
        {{"/h"}, Outcome::usage_error, 0},
        {{"-?"}, Outcome::usage_error, 0},
        {{"/?x"}, Outcome::usage_error, 0},
        {{"/ ?"}, Outcome::usage_error, 0},
        {{"/?", "10:00", "11:00"}, Outcome::usage_error, 0},
        {{"/?", "10:00"}, Outcome::conversion_error, 0},
        {{"9:30", "10:00"}, Outcome::conversion_error, 0},
        {{"12:00", "12:00"}, Outcome::empty_interval, 0},
        {{"10:25", "1025"}, Outcome::empty_interval, 0},
        {{"10:00", "13:00"}, Outcome::inside, 1},
        {{"13:00", "14:00"}, Outcome::outside, 1},
    };
    for (const DecideCase& c : cases) {
        std::vector<const char*> list = {"Vorlix"};
        list.insert(list.end(), c.arguments.begin(), c.arguments.end());
        FakeClock clock(ClockTime{12, 0});
        const Decision decision = decide(from_list(list), clock);
        EXPECT_EQ(decision.outcome, c.outcome) << c.arguments.size() << " arguments";
        EXPECT_EQ(clock.reads, c.clock_reads) << c.arguments.size() << " arguments";
    }
}

TEST(Decide, NamesTheFailingPiece)
{
    FakeClock clock;
    const Decision decision = decide(from_list({"Vorlix", "10:00", "ab:cd"}), clock);
    EXPECT_EQ(decision.outcome, Outcome::conversion_error);
    // Both pieces of "ab:cd" are bad; the hour is converted first and is the one named.
    EXPECT_EQ(decision.failing_piece, "ab");
}

TEST(Decide, AClockThatCannotBeReadGivesNoAnswer)
{
    FakeClock clock(std::nullopt);
    EXPECT_EQ(decide(from_list({"Vorlix", "10:00", "13:00"}), clock).outcome, Outcome::clock_error);
    // One failed read settles the outcome; the clock is not asked again.
    EXPECT_EQ(clock.reads, 1);
}

TEST(Errorlevel, MatchesEachOutcome)
{
    EXPECT_EQ(errorlevel(Outcome::inside), 0);
    EXPECT_EQ(errorlevel(Outcome::conversion_error), 1);
    EXPECT_EQ(errorlevel(Outcome::clock_error), 1);
    EXPECT_EQ(errorlevel(Outcome::outside), 2);
    EXPECT_EQ(errorlevel(Outcome::usage_error), 3);
    EXPECT_EQ(errorlevel(Outcome::help), 3);
    EXPECT_EQ(errorlevel(Outcome::empty_interval), 3);
}

std::vector<std::string> lines_of(Outcome outcome)
{
    const auto lines = outcome_lines(outcome);
    return {lines.begin(), lines.end()};
}

TEST(OutcomeLines, AreTheFixedTexts)
{
    // The texts are compared byte for byte, spelling included, so any change of wording has to be
    // made on both sides.
    const std::string more = "Type \"Vorlix /?\" for more information";
    EXPECT_EQ(lines_of(Outcome::usage_error),
              (std::vector<std::string>{"Error in command string: Invalid parameters count", more}));
    EXPECT_EQ(lines_of(Outcome::empty_interval),
              (std::vector<std::string>{"Error in command string: Time inteval is incorrect", more}));
    EXPECT_EQ(lines_of(Outcome::outside), std::vector<std::string>{"Time is not in interval"});
    EXPECT_TRUE(lines_of(Outcome::inside).empty());
    // A conversion error has no fixed lines, because its text depends on the failing piece and
    // comes from the fault report.
    EXPECT_TRUE(lines_of(Outcome::conversion_error).empty());
    EXPECT_EQ(lines_of(Outcome::help).size(), help_screen.size());
}

}  // namespace
