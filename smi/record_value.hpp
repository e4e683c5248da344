// The base of every value read from the library.
#pragma once

namespace smi {

namespace detail {
struct Record;
}  // namespace detail

// The base of every value read from the library: it keeps the native record it
// is read from, whole and immutable (directly, or through a unique_ptr for a
// record too large for small thread stacks). A native call (smi/call.hpp) fills
// a zero one in place; a value made from an entry of another's record copies
// that entry.
template <class Native>
class RecordValue {
public:
    RecordValue() = default;
    explicit RecordValue(const Native &raw) : raw_(raw) {}

protected:
    Native raw_{};

private:
    friend struct detail::Record;
};

}  // namespace smi
