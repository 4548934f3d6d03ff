// The launcher's outside inputs: the device names WMI reports ("... (COM5)"),
// the archive names the directory holds and the choice among them, and the
// command line they make.  Built natively from launcher/src/Jarvolt/names.cpp.
//
// Input: lines.  The first is the archive's name (up to a NUL, at most 259
// characters, as a directory record holds it); every further line is a
// device name.  The whole input, in 8-byte pieces, also gives creation
// times for the archive choice.
#include "fuzz_support.hpp"
#include "names.hpp"

#include <climits>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The runtime's reading of a command line into arguments: whitespace
// (space, tab) separates outside quotes; 2n backslashes and a quote give n
// backslashes and toggle quoting; 2n+1 and a quote give n and a literal
// quote; other backslashes are literal.
std::vector<std::string> split_arguments(std::string_view line) {
    std::vector<std::string> args;
    size_t i = 0;
    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) return args;
        std::string arg;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
            if (i < line.size() && line[i] == '"') {
                arg.append(backslashes / 2, '\\');
                if (backslashes % 2)
                    arg += '"';
                else
                    quoted = !quoted;
                ++i;
            } else {
                arg.append(backslashes, '\\');
                if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
            }
        }
        args.push_back(std::move(arg));
    }
}

// The number after the first "(COM", read independently: its digits, and
// whether they fit an int.
struct expected_port {
    bool present;
    std::string digits;
};
expected_port expect_port(std::string_view name) {
    const size_t at = name.find("(COM");
    if (at == std::string_view::npos) return {false, {}};
    size_t end = at + 4;
    while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
    std::string digits(name.substr(at + 4, end - at - 4));
    if (digits.empty()) return {false, {}};
    std::string significant = digits.substr(std::min(digits.find_first_not_of('0'), digits.size() - 1));
    const std::string max = std::to_string(INT_MAX);
    const bool fits = significant.size() < max.size() || (significant.size() == max.size() && significant <= max);
    return {fits, digits};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // The archive choice over the creation times.
    std::vector<uint64_t> times;
    for (size_t at = 0; at + 8 <= size; at += 8) {
        uint64_t t = 0;
        std::memcpy(&t, data + at, 8);
        times.push_back(t);
    }
    if (!times.empty()) {
        size_t chosen = 0;
        for (size_t i = 1; i < times.size(); ++i)
            if (jarvolt::replacesChoice(times[chosen], times[i])) chosen = i;
        for (size_t i = 0; i < times.size(); ++i) {
            FUZZ_CHECK(times[i] <= times[chosen]);                 // the newest
            if (i < chosen) FUZZ_CHECK(times[i] < times[chosen]);  // the first of the newest
        }
    }

    // Lines: the archive, then the devices.
    std::vector<std::string_view> lines;
    for (size_t start = 0;;) {
        const size_t end = input.find('\n', start);
        lines.push_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    std::string_view archive = lines[0].substr(0, lines[0].find('\0'));
    archive = archive.substr(0, 259);

    jarvolt::port_list ports;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::optional<jarvolt::port_name> port = jarvolt::portFromName(lines[i]);
        const expected_port expected = expect_port(lines[i]);
        FUZZ_CHECK(port.has_value() == expected.present);
        if (!port) continue;
        FUZZ_CHECK(port->number >= 0);
        FUZZ_CHECK(port->text.compare(0, 3, "COM") == 0);
        FUZZ_CHECK(port->text.find_first_of("()") == std::string::npos);
        FUZZ_CHECK(lines[i].find("(" + port->text) != std::string_view::npos);
        FUZZ_CHECK(port->text.compare(3, expected.digits.size(), expected.digits) == 0);
        FUZZ_CHECK(std::to_string(port->number) == std::to_string(std::stoll(expected.digits)));
        const int before = ports.comPortCount;
        FUZZ_CHECK(ports.add(port->number) == (before < static_cast<int>(jarvolt::maxComPorts)));
        FUZZ_CHECK(ports.comPortCount <= static_cast<int>(jarvolt::maxComPorts));
    }

    // The archive's argument reads back as the name, as one argument.
    const std::string argument = jarvolt::archiveArgument(archive);
    if (!archive.empty()) {
        const std::vector<std::string> read = split_arguments(argument);
        FUZZ_CHECK(read.size() == 1 && read[0] == archive);
    }

    // The command line: the fixed start, then each piece that fits whole.
    char cmd[jarvolt::cmdSize];
    std::memset(cmd, 0x5A, sizeof cmd);
    jarvolt::buildCommandLine(cmd, archive, ports);
    const size_t length = strnlen(cmd, sizeof cmd);
    FUZZ_CHECK(length < sizeof cmd);
    const std::string_view line(cmd, length);
    FUZZ_CHECK(line.substr(0, sizeof jarvolt::baseCmd - 1) == jarvolt::baseCmd);

    std::vector<std::string> expected = split_arguments(jarvolt::baseCmd);
    FUZZ_CHECK(expected.size() == 6);
    size_t used = sizeof jarvolt::baseCmd - 1 + 1;  // and its space
    if (!archive.empty() && argument.size() < jarvolt::cmdSize - used) {
        expected.emplace_back(archive);
        used += argument.size();
    }
    for (int i = 0; i < ports.comPortCount; ++i) {
        const std::string piece = " -COM " + std::to_string(ports.comPorts[static_cast<size_t>(i)]);
        if (piece.size() >= jarvolt::cmdSize - used) break;
        used += piece.size();
        expected.emplace_back("-COM");
        expected.push_back(std::to_string(ports.comPorts[static_cast<size_t>(i)]));
    }
    FUZZ_CHECK(length == used);
    FUZZ_CHECK(split_arguments(line) == expected);
    return 0;
}
