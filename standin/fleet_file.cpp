// Making, finding and mapping fleet files.
#include "standin/fleet_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace velmora_sim {

namespace {

constexpr std::size_t kMaxNameBytes = 64;

// fstat(2) straight from the kernel: glibc has fstat as a function of its own
// only from 2.33 on, and the stand-in loads with older ones.
int file_status(int fd, struct stat &info) { return static_cast<int>(::syscall(SYS_fstat, fd, &info)); }

std::int64_t steady_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Descriptor {
    explicit Descriptor(int descriptor) : fd(descriptor) {}
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    const int fd;
};

std::mutex g_join_mutex;
std::string g_file;  // guarded by g_join_mutex

void warn(const std::string &message) {
    std::fprintf(stderr, "velmora_sim: %s\n", message.c_str());
    std::fflush(stderr);
}

// Owned by this user, and nobody else may write it (or, for a folder, enter it).
bool own_and_private(int fd, bool folder) {
    struct stat info {};
    if (file_status(fd, info) != 0) {
        return false;
    }
    const bool kind = folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
    return kind && info.st_uid == ::geteuid() && (info.st_mode & (folder ? 077 : 022)) == 0;
}

// The user's folder of fleet files, opened: in /dev/shm, or in /tmp where
// /dev/shm is missing or cannot hold it; -1 and the problem when there is none
// that is safe to use.
int open_folder(std::string &path, std::string &problem) {
    for (const char *base : {"/dev/shm", "/tmp"}) {
        path = std::string(base) + "/velmora-sim-" + std::to_string(::geteuid());
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            problem = "cannot make " + path + ": " + std::strerror(errno);
            continue;
        }
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            problem = "cannot open " + path + ": " + std::strerror(errno);
            continue;
        }
        if (!own_and_private(fd, true)) {
            // Someone else's, or open to others: never used, nor silently passed over.
            problem = path + " is not a folder of this user's that only it may enter";
            ::close(fd);
            return -1;
        }
        return fd;
    }
    return -1;
}

// Maps an open fleet file; null when it is not a whole fleet of this build's layout.
SharedFleet *map_file(int fd) {
    struct stat info {};
    if (!own_and_private(fd, false) || file_status(fd, info) != 0 ||
        info.st_size != static_cast<off_t>(sizeof(SharedFleet))) {
        return nullptr;
    }
    void *memory = ::mmap(nullptr, sizeof(SharedFleet), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) {
        return nullptr;
    }
    auto *fleet = static_cast<SharedFleet *>(memory);
    if (fleet->magic != kFleetMagic || fleet->bytes != sizeof(SharedFleet)) {
        ::munmap(memory, sizeof(SharedFleet));
        return nullptr;
    }
    return fleet;
}

// A fleet of this process's own (and of the children it forks).
SharedFleet *private_fleet() {
    void *memory = ::mmap(nullptr, sizeof(SharedFleet), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        throw std::bad_alloc();
    }
    auto *fleet = static_cast<SharedFleet *>(memory);
    make_fleet(*fleet, steady_ns());
    return fleet;
}

// Caller holds g_join_mutex.
SharedFleet *join_locked(std::string_view name, std::uint64_t key, const std::function<void()> &prepare, bool &shared) {
    shared = false;
    g_file.clear();
    const auto fall_back = [&prepare]() {
        SharedFleet *fleet = private_fleet();
        g_fleet.use(fleet);
        if (prepare) {
            prepare();
        }
        return fleet;
    };
    if (!valid_fleet_name(name)) {
        // Shown cut, with any byte but printable ASCII as '?', so no control character reaches the terminal.
        std::string shown(name.substr(0, kMaxNameBytes));
        for (char &c : shown) {
            c = c >= 0x20 && c < 0x7f ? c : '?';
        }
        warn("VELMORA_SIM_FLEET '" + shown + (name.size() > kMaxNameBytes ? "..." : "") +
             "' is no fleet name (1 to 64 of A-Z a-z 0-9 . _ -, not starting with a dot): this process has a fleet "
             "of its own");
        return fall_back();
    }
    std::string folder;
    std::string problem;
    const Descriptor dir{open_folder(folder, problem)};
    if (dir.fd < 0) {
        warn(problem + ": this process has a fleet of its own");
        return fall_back();
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(key));
    const std::string file = "fleet-" + std::string(name) + "-" + hex;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const Descriptor existing{::openat(dir.fd, file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC)};
        if (existing.fd >= 0) {
            if (SharedFleet *fleet = map_file(existing.fd)) {
                g_fleet.use(fleet);
                g_file = folder + "/" + file;
                shared = true;
                return fleet;
            }
            warn(folder + "/" + file + " is not a fleet of this simulator: this process has a fleet of its own");
            return fall_back();
        }
        if (errno != ENOENT) {
            break;
        }
        // Made whole under a name of its own, then linked into place.
        const std::string scratch = "making-" + std::to_string(::getpid()) + "-" + hex;
        ::unlinkat(dir.fd, scratch.c_str(), 0);
        const Descriptor made{
            ::openat(dir.fd, scratch.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
        if (made.fd < 0 || ::ftruncate(made.fd, sizeof(SharedFleet)) != 0) {
            break;
        }
        void *memory = ::mmap(nullptr, sizeof(SharedFleet), PROT_READ | PROT_WRITE, MAP_SHARED, made.fd, 0);
        if (memory == MAP_FAILED) {
            ::unlinkat(dir.fd, scratch.c_str(), 0);
            break;
        }
        auto *fleet = static_cast<SharedFleet *>(memory);
        make_fleet(*fleet, steady_ns());
        g_fleet.use(fleet);
        if (prepare) {
            prepare();
        }
        const int linked = ::linkat(dir.fd, scratch.c_str(), dir.fd, file.c_str(), 0);
        const int link_error = errno;
        ::unlinkat(dir.fd, scratch.c_str(), 0);
        if (linked == 0) {
            g_file = folder + "/" + file;
            shared = true;
            return fleet;
        }
        ::munmap(memory, sizeof(SharedFleet));
        if (link_error != EEXIST) {
            break;
        }
        // Another process made it first: join that one.
    }
    warn("cannot share the fleet in " + folder + "/" + file + ": " + std::strerror(errno) +
         "; this process has a fleet of its own");
    return fall_back();
}

}  // namespace

bool valid_fleet_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameBytes || name[0] == '.') {
        return false;
    }
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::uint64_t scenario_key(std::string_view text) {
    // FNV-1a, started from the layout's size: a build whose fleet differs makes other files
    // rather than refusing those of another build.
    std::uint64_t hash = (0xcbf29ce484222325ULL ^ sizeof(SharedFleet)) * 0x100000001b3ULL;
    for (const char c : text) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    }
    return hash;
}

std::string environment_fleet_name() {
    const char *name = std::getenv("VELMORA_SIM_FLEET");
    return name == nullptr || *name == '\0' ? "default" : name;
}

bool join_fleet(std::string_view name, std::uint64_t key, const std::function<void()> &prepare) {
    const std::lock_guard lock(g_join_mutex);
    bool shared = false;
    join_locked(name, key, prepare, shared);
    return shared;
}

SharedFleet &join_default_fleet() {
    static SharedFleet *const fleet = [] {
        const std::lock_guard lock(g_join_mutex);
        bool shared = false;
        return join_locked(environment_fleet_name(), scenario_key(""), {}, shared);
    }();
    return *fleet;
}

std::string fleet_file() {
    const std::lock_guard lock(g_join_mutex);
    return g_file;
}

}  // namespace velmora_sim
