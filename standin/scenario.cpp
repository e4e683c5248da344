// Parsing and applying scenario files; applied once at load time from
// VELMORA_SIM_SCENARIO, and at any time through velmora_sim_load_scenario.
#include "standin/scenario.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>
#include <variant>
#include <vector>

#include "standin/fleet.hpp"
#include "standin/functions.hpp"
#include "standin/handles.hpp"
#include "standin/overrides.hpp"

namespace velmora_sim {

namespace {

struct SetDevices {
    std::uint32_t count;
};
struct SetStatus {
    Fn fn;
    std::uint32_t handle;
    std::uint32_t status;
    std::uint64_t after;
};
struct SetDelay {
    Fn fn;
    std::uint32_t handle;
    std::uint32_t micros;
};
struct AddPatch {
    Fn fn;
    std::uint32_t handle;
    std::uint32_t offset;
    std::vector<unsigned char> bytes;
};
struct Disable {
    std::uint32_t card;  // kNoCard: every card
};
using Action = std::variant<SetDevices, SetStatus, SetDelay, AddPatch, Disable>;

// A line that cannot be applied; `what` is the problem, without place.
struct LineError {
    std::string what;
};

std::atomic<std::uint32_t> g_broken_status{0};

struct LastError {
    std::mutex mutex;
    std::string text;  // guarded by mutex
};

LastError &last_error() {
    static LastError instance;
    return instance;
}

void fail(std::uint32_t status, const std::string &message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    {
        LastError &last = last_error();
        const std::lock_guard lock(last.mutex);
        last.text = message;
    }
    g_broken_status.store(status, std::memory_order_release);
}

std::vector<std::string_view> split_words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
            ++i;
        }
        if (i > start) {
            words.push_back(line.substr(start, i - start));
        }
    }
    return words;
}

// A decimal or 0x-prefixed hexadecimal number no larger than `max`.
std::uint64_t parse_number(std::string_view word, std::string_view what, std::uint64_t max) {
    int base = 10;
    std::string_view digits = word;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (ec == std::errc::result_out_of_range || (ec == std::errc{} && end == digits.data() + digits.size() && value > max)) {
        throw LineError{std::string(what) + " " + std::string(word) + " is larger than " + std::to_string(max)};
    }
    if (ec != std::errc{} || end != digits.data() + digits.size()) {
        throw LineError{std::string(what) + " '" + std::string(word) + "' is not a number"};
    }
    return value;
}

Fn parse_function(std::string_view word) {
    constexpr std::string_view prefix = "velmora_smi_";
    std::string name(word);
    if (!word.starts_with(prefix)) {
        name.insert(0, prefix);
    }
    Fn fn{};
    if (!fn_from_name(name.c_str(), fn)) {
        throw LineError{"unknown function '" + std::string(word) + "'"};
    }
    return fn;
}

// Card index checked against the fleet size in effect at this line; kNoCard for "*".
std::uint32_t parse_card(std::string_view word, std::uint32_t fleet_size) {
    if (word == "*") {
        return kNoCard;
    }
    const auto card = static_cast<std::uint32_t>(parse_number(word, "card", kMaxCards - 1));
    if (card >= fleet_size) {
        throw LineError{"card " + std::to_string(card) + " is not in the fleet of " + std::to_string(fleet_size) +
                        (fleet_size == 1 ? " card" : " cards")};
    }
    return card;
}

std::uint32_t handle_for(std::uint32_t card) { return card == kNoCard ? kAnyHandle : handle_of(card); }

std::vector<unsigned char> parse_hex(std::string_view word) {
    if (word.size() % 2 != 0) {
        throw LineError{"bytes '" + std::string(word) + "' are not an even number of hex digits"};
    }
    std::vector<unsigned char> bytes(word.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto [end, ec] = std::from_chars(word.data() + 2 * i, word.data() + 2 * i + 2, bytes[i], 16);
        if (ec != std::errc{} || end != word.data() + 2 * i + 2) {
            throw LineError{"bytes '" + std::string(word) + "' are not hex digits"};
        }
    }
    return bytes;
}

void expect_words(const std::vector<std::string_view> &words, std::size_t least, std::size_t most,
                  const char *usage) {
    if (words.size() < least || words.size() > most) {
        throw LineError{std::string("expected '") + usage + "'"};
    }
}

// One directive; `fleet_size` follows "devices" lines so that later card indices are checked against it.
Action parse_directive(const std::vector<std::string_view> &words, std::uint32_t &fleet_size) {
    const std::string_view verb = words[0];
    if (verb == "devices") {
        expect_words(words, 2, 2, "devices N");
        const auto count = static_cast<std::uint32_t>(parse_number(words[1], "device count", kMaxCards));
        fleet_size = count;
        return SetDevices{count};
    }
    if (verb == "status") {
        expect_words(words, 4, 6, "status FUNCTION CARD STATUS [after CALLS]");
        const Fn fn = parse_function(words[1]);
        const std::uint32_t card = parse_card(words[2], fleet_size);
        const auto status = static_cast<std::uint32_t>(parse_number(words[3], "status", UINT32_MAX));
        std::uint64_t after = 0;
        if (words.size() != 4) {
            if (words.size() != 6 || words[4] != "after") {
                throw LineError{"expected 'status FUNCTION CARD STATUS [after CALLS]'"};
            }
            after = parse_number(words[5], "call count", UINT64_MAX);
        }
        return SetStatus{fn, handle_for(card), status, after};
    }
    if (verb == "delay") {
        expect_words(words, 4, 4, "delay FUNCTION CARD MICROS");
        const Fn fn = parse_function(words[1]);
        const std::uint32_t card = parse_card(words[2], fleet_size);
        const auto micros = static_cast<std::uint32_t>(parse_number(words[3], "delay", UINT32_MAX));
        return SetDelay{fn, handle_for(card), micros};
    }
    if (verb == "patch") {
        expect_words(words, 5, 5, "patch FUNCTION CARD OFFSET HEXBYTES");
        const Fn fn = parse_function(words[1]);
        const std::uint32_t card = parse_card(words[2], fleet_size);
        const auto offset = static_cast<std::uint32_t>(parse_number(words[3], "offset", UINT32_MAX));
        std::vector<unsigned char> bytes = parse_hex(words[4]);
        const std::uint64_t size = traits(fn).output_size;
        if (size == 0) {
            throw LineError{"function '" + std::string(words[1]) + "' has no output to patch"};
        }
        if (std::uint64_t{offset} + bytes.size() > size) {
            throw LineError{"patch of " + std::to_string(bytes.size()) + " bytes at offset " + std::to_string(offset) +
                            " does not fit the output of " + std::to_string(size) + " bytes"};
        }
        return AddPatch{fn, handle_for(card), offset, std::move(bytes)};
    }
    if (verb == "disable") {
        expect_words(words, 2, 2, "disable CARD");
        return Disable{parse_card(words[1], fleet_size)};
    }
    throw LineError{"unknown directive '" + std::string(verb) + "'"};
}

void apply(const Action &action) {
    std::visit(
        [](const auto &a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, SetDevices>) {
                g_fleet.resize(a.count);
            } else if constexpr (std::is_same_v<A, SetStatus>) {
                set_status_rule(a.fn, a.handle, a.status, a.after);
            } else if constexpr (std::is_same_v<A, SetDelay>) {
                set_delay(a.fn, a.handle, a.micros);
            } else if constexpr (std::is_same_v<A, AddPatch>) {
                add_patch(a.fn, a.handle, a.offset, a.bytes.data(), static_cast<std::uint32_t>(a.bytes.size()));
            } else {
                // Disabling a card that is already disabled changes nothing.
                const std::uint32_t size = g_fleet.size();
                for (std::uint32_t card = 0; card < size; ++card) {
                    if (a.card == kNoCard || a.card == card) {
                        g_fleet.disable(handle_of(card));
                    }
                }
            }
        },
        action);
}

}  // namespace

std::uint32_t broken_scenario_status() noexcept { return g_broken_status.load(std::memory_order_acquire); }

bool load_scenario_text(std::string_view text, std::string_view source) {
    std::vector<Action> actions;
    std::uint32_t fleet_size = g_fleet.size();
    std::size_t line_number = 0;
    while (!text.empty()) {
        ++line_number;
        const std::size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) {
            line = line.substr(0, hash);
        }
        const std::vector<std::string_view> words = split_words(line);
        if (words.empty()) {
            continue;
        }
        try {
            actions.push_back(parse_directive(words, fleet_size));
        } catch (const LineError &error) {
            fail(kScenarioMalformed, "velmora_sim: scenario " + std::string(source) + ":" + std::to_string(line_number) +
                                         ": " + error.what);
            return false;
        }
    }
    for (const Action &action : actions) {
        apply(action);
    }
    clear_scenario_error();
    return true;
}

bool load_scenario_file(const char *path) {
    if (path == nullptr) {
        fail(kScenarioUnreadable, "velmora_sim: scenario: no file given");
        return false;
    }
    const auto unreadable = [path](int error) {
        fail(kScenarioUnreadable,
             std::string("velmora_sim: scenario ") + path + ": cannot be read: " + std::strerror(error));
        return false;
    };
    const std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::fopen(path, "rb"), &std::fclose);
    if (!file) {
        return unreadable(errno);
    }
    std::string content;
    char buffer[4096];
    errno = 0;
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
        content.append(buffer, got);
    }
    // A directory opens but fails on the first read.
    if (std::ferror(file.get())) {
        return unreadable(errno != 0 ? errno : EIO);
    }
    return load_scenario_text(content, path);
}

std::string scenario_error() {
    LastError &last = last_error();
    const std::lock_guard lock(last.mutex);
    return last.text;
}

void clear_scenario_error() noexcept {
    g_broken_status.store(0, std::memory_order_release);
    LastError &last = last_error();
    const std::lock_guard lock(last.mutex);
    last.text.clear();
}

namespace {

// The scenario named by the environment, applied once when the library is loaded.
__attribute__((constructor)) void load_scenario_from_environment() {
    const char *path = std::getenv("VELMORA_SIM_SCENARIO");
    if (path != nullptr && *path != '\0') {
        load_scenario_file(path);
    }
}

}  // namespace

}  // namespace velmora_sim
