// Every test process works on a fleet of its own, so that test processes run
// side by side (and other users of the simulator) never see each other's changes.
#include <unistd.h>

#include <string>

#include "standin/velmora_sim.h"

namespace {

struct OwnFleet {
    OwnFleet() { velmora_sim_join_fleet(("cpp-tests-" + std::to_string(getpid())).c_str()); }
    OwnFleet(const OwnFleet &) = delete;
    OwnFleet &operator=(const OwnFleet &) = delete;
    ~OwnFleet() {
        std::string path(velmora_sim_fleet_file(nullptr, 0), '\0');
        velmora_sim_fleet_file(path.data(), static_cast<std::uint32_t>(path.size() + 1));
        if (!path.empty()) {
            unlink(path.c_str());
        }
    }
};

const OwnFleet g_own_fleet;

}  // namespace
