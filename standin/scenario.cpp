// Parsing and applying scenario files; applied once at load time from
// VELMORA_SIM_SCENARIO, and at any time through velmora_sim_load_scenario.
#include "standin/scenario.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <variant>
#include <vector>

#include "standin/fleet.hpp"
#include "standin/fleet_file.hpp"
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
struct SetDeviceNode {
    std::uint32_t card;  // kNoCard: every card
    std::string path;
};
struct UninitAfter {
    std::uint64_t calls;
};
using Action = std::variant<SetDevices, SetStatus, SetDelay, AddPatch, Disable, SetDeviceNode, UninitAfter>;

// An open file descriptor, closed with the object; -1 when the open failed.
struct FileDescriptor {
    explicit FileDescriptor(int descriptor) : fd(descriptor) {}
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    ~FileDescriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    const int fd;
};

// fstat(2) on `fd`. glibc has fstat as a function of its own only from 2.33 on
// (before, its headers turned it into a call of a function now kept for old
// programs only), and the stand-in loads with older ones, so this asks the
// kernel, whose struct stat is glibc's on the 64-bit targets built for.
int file_status(int fd, struct stat &info) { return static_cast<int>(::syscall(SYS_fstat, fd, &info)); }

// What a file that is not a regular one is, for messages.
std::string file_kind(mode_t mode) {
    constexpr struct {
        mode_t type;
        const char *name;
    } kKinds[] = {
        {S_IFDIR, "a directory"},    {S_IFIFO, "a FIFO"},    {S_IFCHR, "a character device"},
        {S_IFBLK, "a block device"}, {S_IFSOCK, "a socket"},
    };
    for (const auto &kind : kKinds) {
        if ((mode & S_IFMT) == kind.type) {
            return kind.name;
        }
    }
    return "an unknown kind of file";
}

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

// Bytes of a word, and of a file name, that a message shows at most.
constexpr std::size_t kShownWordBytes = 64;
constexpr std::size_t kShownPathBytes = 4096;

// `text` fit for a one-line message: at most `limit` of its bytes, then "..."
// when it is longer; a byte outside printable ASCII shows as \xNN and the
// backslash as \\, so no control character or invalid text reaches the terminal.
std::string shown(std::string_view text, std::size_t limit) {
    std::string out;
    for (const char c : text.substr(0, limit)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f) {
            constexpr char kHex[] = "0123456789abcdef";
            out += {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xf]};
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += c;
        }
    }
    if (text.size() > limit) {
        out += "...";
    }
    return out;
}

// A word of the file in quotes, as shown(); a cut one followed by its length.
std::string quoted(std::string_view word) {
    std::string out = "'";
    out += shown(word, kShownWordBytes);
    out += '\'';
    if (word.size() > kShownWordBytes) {
        out += " (" + std::to_string(word.size()) + " bytes)";
    }
    return out;
}

// No directive has more words: splitting stops after one more, which is enough
// to refuse the line, so a line of millions of words costs no more than this.
constexpr std::size_t kMaxWords = 6;

std::vector<std::string_view> split_words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size() && words.size() <= kMaxWords) {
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
    if (ec == std::errc::result_out_of_range ||
        (ec == std::errc{} && end == digits.data() + digits.size() && value > max)) {
        throw LineError{std::string(what) + " " + shown(word, kShownWordBytes) + " is larger than " +
                        std::to_string(max)};
    }
    if (ec != std::errc{} || end != digits.data() + digits.size()) {
        throw LineError{std::string(what) + " " + quoted(word) + " is not a number"};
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
    if (!fn_from_name(std::string_view(name), fn)) {
        throw LineError{"unknown function " + quoted(word)};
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
        throw LineError{"bytes " + quoted(word) + " are not an even number of hex digits"};
    }
    std::vector<unsigned char> bytes(word.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto [end, ec] = std::from_chars(word.data() + 2 * i, word.data() + 2 * i + 2, bytes[i], 16);
        if (ec != std::errc{} || end != word.data() + 2 * i + 2) {
            throw LineError{"bytes " + quoted(word) + " are not hex digits"};
        }
    }
    return bytes;
}

void expect_words(const std::vector<std::string_view> &words, std::size_t least, std::size_t most, const char *usage) {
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
            throw LineError{"function " + quoted(words[1]) + " has no output to patch"};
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
    if (verb == "device-node") {
        expect_words(words, 3, 3, "device-node CARD PATH");
        const std::uint32_t card = parse_card(words[1], fleet_size);
        const std::string_view path = words[2];
        if (path[0] != '/') {
            throw LineError{"device node " + quoted(path) + " is not an absolute path"};
        }
        if (path.size() >= kNodePathBytes) {
            throw LineError{"device node " + quoted(path) + " is longer than " + std::to_string(kNodePathBytes - 1) +
                            " bytes"};
        }
        return SetDeviceNode{card, std::string(path)};
    }
    if (verb == "uninit") {
        expect_words(words, 3, 3, "uninit after CALLS");
        if (words[1] != "after") {
            throw LineError{"expected 'uninit after CALLS'"};
        }
        return UninitAfter{parse_number(words[2], "call count", UINT64_MAX)};
    }
    throw LineError{"unknown directive " + quoted(verb)};
}

// Calls `each` on card `card`, or on every card of the fleet for kNoCard.
template <typename Each>
void for_cards(std::uint32_t card, Each each) {
    const std::uint32_t size = g_fleet.size();
    for (std::uint32_t c = 0; c < size; ++c) {
        if (card == kNoCard || card == c) {
            each(c);
        }
    }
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
            } else if constexpr (std::is_same_v<A, UninitAfter>) {
                set_uninit_after(a.calls);
            } else if constexpr (std::is_same_v<A, SetDeviceNode>) {
                for_cards(a.card, [&a](std::uint32_t card) { g_fleet.set_device_node(card, a.path); });
            } else {
                // Disabling a card that is already disabled changes nothing.
                for_cards(a.card, [](std::uint32_t card) { g_fleet.disable(handle_of(card)); });
            }
        },
        action);
}

// The fleet's own state, shared by every process of the fleet; the rest
// (statuses, delays, patches, a loss of initialisation) is each process's.
bool changes_the_fleet(const Action &action) {
    return std::holds_alternative<SetDevices>(action) || std::holds_alternative<Disable>(action) ||
           std::holds_alternative<SetDeviceNode>(action);
}

// Checks scenario text whole; `fleet_size` is the size in effect before its first line.
bool parse_scenario(std::string_view text, std::string_view source, std::uint32_t fleet_size,
                    std::vector<Action> &actions) {
    std::size_t line_number = 0;
    while (!text.empty()) {
        ++line_number;
        const std::size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        try {
            // Refused anywhere, comments included: C strings made of the words would end there.
            if (const std::size_t nul = line.find('\0'); nul != std::string_view::npos) {
                throw LineError{"NUL byte in column " + std::to_string(nul + 1)};
            }
            if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) {
                line = line.substr(0, hash);
            }
            const std::vector<std::string_view> words = split_words(line);
            if (!words.empty()) {
                actions.push_back(parse_directive(words, fleet_size));
            }
        } catch (const LineError &error) {
            fail(kScenarioMalformed, "velmora_sim: scenario " + shown(source, kShownPathBytes) + ":" +
                                         std::to_string(line_number) + ": " + error.what);
            return false;
        }
    }
    return true;
}

// Reads a scenario file whole; false (after fail()) when it cannot be a scenario.
bool read_scenario_file(const char *path, std::string &content) {
    if (path == nullptr) {
        fail(kScenarioUnreadable, "velmora_sim: scenario: no file given");
        return false;
    }
    const auto refuse = [path](std::uint32_t status, const std::string &problem) {
        fail(status, "velmora_sim: scenario " + shown(path, kShownPathBytes) + ": " + problem);
        return false;
    };
    const auto unreadable = [&refuse](const std::string &reason) {
        return refuse(kScenarioUnreadable, "cannot be read: " + reason);
    };
    // Non-blocking, so that opening a FIFO with no writer returns at once; it is
    // refused below, as is everything but a regular file.
    const FileDescriptor file{::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    struct stat info {};
    if (file.fd < 0 || file_status(file.fd, info) != 0) {
        return unreadable(std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        return unreadable(file_kind(info.st_mode) + ", not a regular file");
    }
    // The size is only a hint (files under /proc report 0): the read itself stops past the limit.
    content.clear();
    content.reserve(static_cast<std::size_t>(std::clamp<off_t>(info.st_size, 0, off_t{kMaxScenarioBytes})));
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(file.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return unreadable(std::strerror(errno));
        }
        if (got == 0) {
            break;
        }
        if (content.size() + static_cast<std::size_t>(got) > kMaxScenarioBytes) {
            return refuse(kScenarioMalformed, "larger than " + std::to_string(kMaxScenarioBytes) + " bytes");
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

}  // namespace

std::uint32_t broken_scenario_status() noexcept { return g_broken_status.load(std::memory_order_acquire); }

bool load_scenario_text(std::string_view text, std::string_view source) {
    std::vector<Action> actions;
    if (!parse_scenario(text, source, g_fleet.size(), actions)) {
        return false;
    }
    for (const Action &action : actions) {
        apply(action);
    }
    clear_scenario_error();
    return true;
}

bool load_scenario_file(const char *path) {
    std::string content;
    return read_scenario_file(path, content) && load_scenario_text(content, path);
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

// When the library is loaded: joins the fleet of the environment's name and
// scenario (VELMORA_SIM_SCENARIO), which gets the scenario's fleet directives
// when this process makes it, and applies the rest of the scenario to this process.
__attribute__((constructor)) void join_fleet_of_environment() {
    const char *path = std::getenv("VELMORA_SIM_SCENARIO");
    std::string content;
    std::vector<Action> actions;
    const bool loaded = path != nullptr && *path != '\0' && read_scenario_file(path, content) &&
                        parse_scenario(content, path, kDefaultCardCount, actions);
    if (!loaded) {
        actions.clear();  // nothing of a broken scenario applies
    }
    join_fleet(environment_fleet_name(), scenario_key(content), [&actions] {
        for (const Action &action : actions) {
            if (changes_the_fleet(action)) {
                apply(action);
            }
        }
    });
    for (const Action &action : actions) {
        if (!changes_the_fleet(action)) {
            apply(action);
        }
    }
}

}  // namespace

}  // namespace velmora_sim
