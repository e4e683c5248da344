// The error model of the device access layer: the seventeen kinds of native
// failure, status conversion, and the internal failure raised when the native
// library breaks its contract.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace smi {

enum class SmiError : std::uint8_t {
    InvalidArgument,
    NullPointer,
    MaxBufferSizeExceeded,
    DeviceNotFound,
    DeviceLost,
    DeviceBusy,
    Io,
    PermissionDenied,
    UnknownArch,
    IncompatibleDriver,
    UnexpectedValue,
    Parse,
    Unknown,
    Internal,
    Uninitialized,
    Context,
    NotSupported,
};

// Message of each kind, indexed by kind number (native status - 1).
inline constexpr std::array<std::string_view, 17> kErrorMessages = {
    "Invalid argument error",
    "Null pointer error",
    "Max buffer size exceeded error",
    "Device not found error",
    "Device lost error",
    "Device busy error",
    "Io error",
    "Permission denied error",
    "Unknown arch error",
    "Incompatible driver error",
    "Unexpected value error",
    "Parse error",
    "Unknown error",
    "Internal error",
    "Uninitialized error",
    "Context error",
    "Not supported error",
};

constexpr std::string_view message(SmiError e) noexcept { return kErrorMessages[static_cast<std::size_t>(e)]; }

// Thrown when the native library breaks its contract or a thread-bound object
// is misused. Never crosses into the interpreter: every entry point catches it.
class InternalFailure : public std::exception {
public:
    explicit InternalFailure(std::string message) : message_(std::move(message)) {}
    const char *what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Writes the one diagnostic line of an internal failure to standard error.
void report_internal_failure(std::string_view message) noexcept;

// Reports `message` and throws InternalFailure carrying it.
[[noreturn]] void internal_failure(std::string_view message);

// What std::uncaught_exceptions() reads on this thread while its latest
// internal failure propagates: one more than the exceptions already in flight
// when it was thrown (a host may call into the module while it unwinds). 0
// when none propagates; failure_caught() says so once it has been caught.
int failure_in_flight_count() noexcept;
void failure_caught() noexcept;

// The internal failure for an array count that reaches past its capacity.
[[noreturn]] void index_out_of_range(std::size_t index, std::size_t capacity);

namespace error {
// Kind of a non-zero native status; an unknown status is an internal failure.
SmiError from(std::uint32_t status);
}  // namespace error

// Converts a native status: nullopt for success, else the kind.
inline std::optional<SmiError> check(std::uint32_t status) {
    if (status == 0) [[likely]]
        return std::nullopt;
    return error::from(status);
}

}  // namespace smi
