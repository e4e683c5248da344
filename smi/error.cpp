// Status conversion and the cold internal-failure path.
#include "smi/error.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

namespace smi {

// Turns native status codes into SmiError kinds and carries breaches of the native contract out as
// exceptions. Those breaches pass through internal_failure, which writes the diagnostic line,
// records the thread's exception depth and throws. That depth stays set until failure_caught
// clears it.
[[gnu::cold]] void report_internal_failure(std::string_view message) noexcept {
    // One write call keeps the line whole when worker threads report too.
    char line[512];
    // Capping the message at 400 bytes leaves room for the prefix and the newline within 512.
    const int n = std::snprintf(line, sizeof line, "velmora_smi_py: internal failure: %.*s\n",
                                static_cast<int>(std::min<std::size_t>(message.size(), 400)), message.data());
    if (n > 0)
        std::fwrite(line, 1, static_cast<std::size_t>(std::min<int>(n, sizeof line - 1)), stderr);
    std::fflush(stderr);
}

namespace {
thread_local int failure_in_flight = 0;  // constant-initialised, no destructor
}  // namespace

int failure_in_flight_count() noexcept { return failure_in_flight; }

void failure_caught() noexcept { failure_in_flight = 0; }

[[gnu::cold]] void internal_failure(std::string_view message) {
    report_internal_failure(message);
    // Counted before the throw, so 1 is added for the exception about to start.
    failure_in_flight = std::uncaught_exceptions() + 1;
    throw InternalFailure(std::string(message));
}

[[gnu::cold]] void index_out_of_range(std::size_t index, std::size_t capacity) {
    internal_failure("index out of range: the index is " + std::to_string(index) + " but the capacity is " +
                     std::to_string(capacity));
}

SmiError error::from(std::uint32_t status) {
    // Status 1 gives kind 0 and 17 gives kind 16; 0 and 18 both fail.
    if (status >= 1 && status <= kErrorMessages.size())
        return static_cast<SmiError>(status - 1);
    internal_failure("unknown error code");
}

}  // namespace smi
