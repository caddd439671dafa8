// Vorlix time1 time2: is the local time of day inside the interval from time1
// to time2? The answer is the exit code (errorlevel): 0 inside, 2 outside,
// 3 for a bad command line or the help screen, 1 after an unhandled error.

#include <span>

#include "../platform/platform.h"
#include "../timewindow/time_argument.h"
#include "fault_report.h"
#include "front_end.h"
#include "line_output.h"

namespace {

class SystemClock final : public Clock {
public:
    ClockTime now() override
    {
        const platform::LocalTime local = platform::local_time();
        return {static_cast<std::uint16_t>(local.hour), static_cast<std::uint16_t>(local.minute)};
    }
};

class StandardOutput final : public OutputSink {
public:
    bool is_console() override { return platform::output_is_console(); }
    int write(std::string_view bytes) override { return platform::write_output(bytes); }
};

[[noreturn]] void end_run(LineOutput& output, int exit_code)
{
    output.flush_at_exit();
    platform::end_process(exit_code);
}

// Reports an unhandled error and ends the run. A report that cannot be
// written is not reported again.
[[noreturn]] void fail(LineOutput& output, std::string_view category, const void* location,
                       const FaultMessage& message)
{
    write_fault_report(output, {category, platform::module_name(),
                                platform::module_offset(location), message.text()});
    end_run(output, 1);
}

// Where the words of a whole command line are kept. Static rather than on the
// stack, where 12 KB would push every later frame onto fresh pages, and
// constinit, so that no start-up code touches its pages either: a run that
// never splits a line (POSIX) pays nothing for it.
constinit ArgumentWords words{};

// The code location named by reports of each kind: the one place that
// decodes time pieces, and the one that writes lines.
const void* const conversion_location = reinterpret_cast<const void*>(&decode_time_arguments);
const void* const output_location = reinterpret_cast<const void*>(&platform::write_output);

}  // namespace

int main(int argc, char** argv)
{
    platform::start(argc, argv);

    const char* const whole_line = platform::whole_command_line();
    const Arguments arguments =
        whole_line != nullptr
            ? arguments_from_command_line(whole_line, words)
            : arguments_from_list({argv, static_cast<std::size_t>(argc > 0 ? argc : 0)});

    SystemClock clock;
    const Decision decision = decide(arguments, clock);

    StandardOutput standard_output;
    LineOutput output(standard_output);
    if (decision.outcome == Outcome::conversion_error) {
        fail(output, conversion_error_category, conversion_location,
             FaultMessage::conversion_error(decision.failing_piece));
    }
    for (const std::string_view line : outcome_lines(decision.outcome)) {
        if (const int error = output.write_line(line); error != 0) {
            fail(output, io_error_category, output_location, FaultMessage::io_error(error));
        }
    }
    end_run(output, errorlevel(decision.outcome));
}
