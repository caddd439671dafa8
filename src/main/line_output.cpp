/*
 * Collects lines in a fixed buffer and hands them to the sink when it fills, when a console line
 * ends, or at exit. The first failure waits in error_ until write_line() returns and clears it, so
 * the next line starts afresh.
 */
#include "main/line_output.h"

#include <algorithm>

namespace vorlix {

IoError LineOutput::write_line(std::initializer_list<std::string_view> pieces)
{
    if (!prepared_) {
        sink_.prepare();
        console_ = sink_.is_console();
        prepared_ = true;
    }
    for (const std::string_view piece : pieces) append(piece);
    append("\r\n");
    if (console_) flush();

    // Off a console, the failed bytes may include earlier lines that were still buffered.
    const IoError error = error_;
    error_ = {};
    return error;
}

void LineOutput::flush_at_exit()
{
    flush();
}

void LineOutput::append(std::string_view bytes)
{
    while (!bytes.empty() && !error_.failed()) {
        const std::size_t room = buffer_size - used_;
        const std::size_t taken = std::min(room, bytes.size());
        std::copy_n(bytes.data(), taken, buffer_.data() + used_);
        used_ += taken;
        bytes.remove_prefix(taken);
        // Emptying a full buffer at once guarantees room on the next pass. With 120 bytes held, 20
        // more go in as 8, a flush, then 12.
        if (used_ == buffer_size) flush();
    }
}

void LineOutput::flush()
{
    if (used_ == 0) return;
    const IoError error = sink_.write({buffer_.data(), used_});
    // A failed write loses its bytes; they are not offered again.
    used_ = 0;
    if (!error_.failed()) error_ = error;
}

}  // namespace vorlix
