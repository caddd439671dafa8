/*
 * Checks how arguments are gathered from a ready-made list, from a raw command line, or from
 * whichever of the two applies. Each route ends in a count and the leading words, with the program
 * name and empty words left out. The tests that split a line declare the ArgumentWords first and
 * keep it alive while they read the results.
 */
#include <gtest/gtest.h>

#include <vector>

#include "main/arguments.h"

namespace vorlix {
namespace {

Arguments from_list(const std::vector<const char*>& list)
{
    // The caller's temporary vector is gone after its statement, but the string literals it
    // pointed to live on for later checks.
    return arguments_from_list({list.data(), list.size()});
}

TEST(ArgumentsFromList, SkipsTheProgramNameAndEmptyEntries)
{
    const Arguments none = from_list({"Vorlix"});
    EXPECT_EQ(none.count, 0u);

    const Arguments two = from_list({"Vorlix", "", "22:00", "", "06:00", ""});
    EXPECT_EQ(two.count, 2u);
    EXPECT_EQ(two.first, "22:00");
    EXPECT_EQ(two.second, "06:00");

    // Counting goes on past the second word, so too many arguments can be told from exactly two.
    EXPECT_EQ(from_list({"Vorlix", "a", "b", "c"}).count, 3u);
    EXPECT_EQ(from_list({}).count, 0u);
}

TEST(ArgumentsFromCommandLine, DropsTheProgramNameAndCountsTheRest)
{
    ArgumentWords words;
    const Arguments two = arguments_from_command_line("\"C:\\bin\\Vorlix.exe\" \"\" 22:00 06:00", words);
    EXPECT_EQ(two.count, 2u);
    EXPECT_EQ(two.first, "22:00");
    EXPECT_EQ(two.second, "06:00");

    EXPECT_EQ(arguments_from_command_line("Vorlix", words).count, 0u);
    EXPECT_EQ(arguments_from_command_line("", words).count, 0u);
    // The quoted space does not separate, so this is one argument and not two times.
    const Arguments one = arguments_from_command_line("Vorlix \"10:00 11:00\"", words);
    EXPECT_EQ(one.count, 1u);
    EXPECT_EQ(one.first, "10:00 11:00");
    EXPECT_EQ(arguments_from_command_line("Vorlix a b c d e", words).count, 5u);
}

TEST(ProgramArguments, SplitsTheWholeLineWhereThereIsOneAndTakesTheListOtherwise)
{
    // The list and the line disagree, so the answer shows which was used.
    const std::vector<const char*> list = {"Vorlix", "\"10:00", "11:00\""};
    ArgumentWords words;

    const Arguments from_line = program_arguments("Vorlix \"10:00 11:00\"", {list.data(), list.size()}, words);
    EXPECT_EQ(from_line.count, 1u);
    EXPECT_EQ(from_line.first, "10:00 11:00");

    // With a null line the list entries are taken as they stand: nothing is split again and the
    // quotes stay.
    const Arguments from_list = program_arguments(nullptr, {list.data(), list.size()}, words);
    EXPECT_EQ(from_list.count, 2u);
    EXPECT_EQ(from_list.first, "\"10:00");
    EXPECT_EQ(from_list.second, "11:00\"");

    // An empty whole line is still the system's answer: no arguments.
    EXPECT_EQ(program_arguments("", {list.data(), list.size()}, words).count, 0u);
}

}  // namespace
}  // namespace vorlix
