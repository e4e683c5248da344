// Helpers shared by the C++ tests.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

// Whether `pred` holds within `timeout`, polling it every millisecond.
template <class Pred>
bool eventually(Pred pred, std::chrono::steady_clock::duration timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace test_support
