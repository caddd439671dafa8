#include "main/run.h"

#include "main/decision.h"
#include "main/fault_report.h"
#include "timewindow/time_argument.h"

namespace vorlix {
namespace {

// Writes the fixed lines of an outcome, stopping at the first failed write.
// Its address is the code location that the report of a failed write names.
IoError write_outcome_lines(LineOutput& output, Outcome outcome)
{
    for (const std::string_view line : outcome_lines(outcome)) {
        if (const IoError error = output.write_line(line); error.failed()) return error;
    }
    return {};
}

// Reports an unhandled error; the run then ends with errorlevel 1. A report
// that cannot be written is not reported again.
int report(LineOutput& output, ProgramImage& image, std::string_view category,
           const void* location, const FaultMessage& message)
{
    write_fault_report(output, {category, image.module_name(), image.offset_of(location),
                                message.text()});
    return errorlevels::unhandled_error;
}

// The code locations named by reports of each kind: the one place that
// decodes time pieces, the one that reads the clock, and the one that writes
// lines.
const void* location_of(auto* function) { return reinterpret_cast<const void*>(function); }

int run_to_exit_code(const Decision& decision, LineOutput& output, ProgramImage& image)
{
    switch (decision.outcome) {
    case Outcome::conversion_error:
        return report(output, image, conversion_error_category, location_of(&decode_time_arguments),
                      FaultMessage::conversion_error(decision.reported_text));
    case Outcome::clock_error:
        return report(output, image, clock_error_category, location_of(&test_interval),
                      FaultMessage::clock_error());
    case Outcome::unknown_zone:
        return report(output, image, clock_error_category, location_of(&test_interval),
                      FaultMessage::unknown_zone(decision.reported_text));
    case Outcome::usage_error:
    case Outcome::help:
    case Outcome::empty_interval:
    case Outcome::inside:
    case Outcome::outside:
        break;
    }
    if (const IoError error = write_outcome_lines(output, decision.outcome); error.failed()) {
        return report(output, image, io_error_category, location_of(&write_outcome_lines),
                      FaultMessage::io_error(error));
    }
    return errorlevel(decision.outcome);
}

}  // namespace

int run(const Arguments& arguments, Clock& clock, OutputSink& standard_output, ProgramImage& image)
{
    LineOutput output(standard_output);
    const int exit_code = run_to_exit_code(decide(arguments, clock), output, image);
    // The code is settled; whatever is still buffered goes out now, and a
    // failure of that last write cannot change it.
    output.flush_at_exit();
    return exit_code;
}

}  // namespace vorlix
