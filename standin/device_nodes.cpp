// Opening the cards' device nodes at init and keeping them open until the next
// init or reset, so that permissions and a container's device rules decide
// whether a card can be read.
#include "standin/device_nodes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

#include "standin/fleet.hpp"
#include "standin/functions.hpp"
#include "standin/handles.hpp"

namespace velmora_sim {

namespace {

struct OpenNodes {
    std::mutex mutex;
    int fds[kMaxCards];  // guarded by mutex; -1 where nothing is open
    std::atomic<std::uint32_t> status[kMaxCards]{};

    OpenNodes() {
        for (int &fd : fds) {
            fd = -1;
        }
    }

    // Caller holds the mutex.
    void close_all() {
        for (std::uint32_t card = 0; card < kMaxCards; ++card) {
            if (fds[card] >= 0) {
                ::close(fds[card]);
                fds[card] = -1;
            }
            status[card].store(kSuccess, std::memory_order_release);
        }
    }
};

OpenNodes &open_nodes() {
    static OpenNodes instance;
    return instance;
}

// The native status for a failed open(2) of a device node.
std::uint32_t status_of_errno(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
        case ENXIO:
        case ENODEV:
            return kDeviceNotFound;
        case EACCES:
        case EPERM:
        case EROFS:
            return kPermissionDenied;
        default:
            return kIoError;
    }
}

}  // namespace

void open_device_nodes() {
    OpenNodes &nodes = open_nodes();
    const std::lock_guard lock(nodes.mutex);
    nodes.close_all();
    const std::uint32_t size = g_fleet.size();
    for (std::uint32_t card = 0; card < size; ++card) {
        const std::string path = g_fleet.device_node(card);
        if (path.empty()) {
            continue;
        }
        // Read and write, as a driver's node is opened to control the card;
        // non-blocking, so that a FIFO or a slow node never holds init up.
        int fd = -1;
        do {
            fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        } while (fd < 0 && errno == EINTR);
        nodes.fds[card] = fd;
        nodes.status[card].store(fd < 0 ? status_of_errno(errno) : kSuccess, std::memory_order_release);
    }
}

void close_device_nodes() {
    OpenNodes &nodes = open_nodes();
    const std::lock_guard lock(nodes.mutex);
    nodes.close_all();
}

std::uint32_t device_node_status(std::uint32_t card) noexcept {
    return card < kMaxCards ? open_nodes().status[card].load(std::memory_order_acquire) : kSuccess;
}

}  // namespace velmora_sim
