// Vorlix time1 time2: is the local time of day inside the interval from time1
// to time2? The answer is the exit code (errorlevel): 0 inside, 2 outside,
// 3 for a bad command line or the help screen, 1 after an unhandled error.

#include "main/run.h"
#include "platform/platform.h"

namespace {

using namespace vorlix;

class SystemClock final : public Clock {
public:
    std::optional<ClockTime> now() override
    {
        const platform::LocalTimeReading local = platform::local_time();
        unknown_zone_ = local.unknown_zone;
        if (!local.time) return std::nullopt;
        return ClockTime{static_cast<std::uint16_t>(local.time->hour),
                         static_cast<std::uint16_t>(local.time->minute)};
    }

    [[nodiscard]] std::string_view unknown_zone() const override { return unknown_zone_; }

private:
    std::string_view unknown_zone_;
};

class StandardOutput final : public OutputSink {
public:
    void prepare() override { platform::prepare_output(); }
    [[nodiscard]] bool is_console() const override { return platform::output_is_console(); }
    IoError write(std::string_view bytes) override { return platform::write_output(bytes); }
};

class ThisProgram final : public ProgramImage {
public:
    std::string_view module_name() override { return platform::module_name(); }
    std::uint32_t offset_of(const void* address) override { return platform::module_offset(address); }
};

// Where the words of a whole command line are kept. Static rather than on the
// stack, where 12 KB would push every later frame onto fresh pages, and
// constinit, so that no start-up code touches its pages either: a run that
// never splits a line (POSIX) pays nothing for it.
constinit ArgumentWords words{};

}  // namespace

int main(int argc, char** argv)
{
    platform::start(argc, argv);
    const Arguments arguments = program_arguments(
        platform::whole_command_line(), {argv, static_cast<std::size_t>(argc > 0 ? argc : 0)}, words);

    SystemClock clock;
    StandardOutput standard_output;
    ThisProgram program;
    platform::end_process(run(arguments, clock, standard_output, program));
}
