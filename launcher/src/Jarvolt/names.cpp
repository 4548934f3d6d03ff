#include "names.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace jarvolt {

namespace {

// Appends piece when all of it and the terminator fit.
bool append(char (&cmd)[cmdSize], std::size_t& len, std::string_view piece) {
    if (piece.size() >= cmdSize - len) return false;
    std::memcpy(cmd + len, piece.data(), piece.size());
    len += piece.size();
    cmd[len] = '\0';
    return true;
}

}  // namespace

bool port_list::add(int port) {
    if (comPortCount >= static_cast<int>(comPorts.size())) return false;
    comPorts[static_cast<std::size_t>(comPortCount++)] = port;
    return true;
}

std::optional<port_name> portFromName(std::string_view name) {
    const std::size_t at = name.find("(COM");
    if (at == std::string_view::npos) return std::nullopt;
    // The first token of the rest when cut on '(' and ')': "COM5" of "(COM5) x".
    std::string_view rest = name.substr(at + 1);
    std::string_view token = rest.substr(0, rest.find_first_of("()"));
    std::string_view digits = token.substr(3);
    std::size_t n = 0;
    while (n < digits.size() && digits[n] >= '0' && digits[n] <= '9') ++n;
    if (n == 0) return std::nullopt;
    std::string number(digits.substr(0, n));
    errno = 0;
    const long value = std::strtol(number.c_str(), nullptr, 10);
    if (errno == ERANGE || value > INT_MAX) return std::nullopt;
    return port_name{std::string(token), static_cast<int>(value)};
}

std::string archiveArgument(std::string_view fileName) {
    // Whitespace splits an argument, a quotation mark toggles quoting, and
    // wildcards are expanded by the runtime's launcher; anything else is taken
    // literally. Backslashes matter only before a quotation mark.
    const bool plain = !fileName.empty() && fileName.find_first_of(" \t\n\v\"*?") == std::string_view::npos;
    if (plain) return std::string(fileName);
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (char c : fileName) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            quoted.append(2 * backslashes + 1, '\\');
        } else {
            quoted.append(backslashes, '\\');
        }
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, '\\');
    quoted += '"';
    return quoted;
}

void buildCommandLine(char (&cmd)[cmdSize], std::string_view fileName, const port_list& ports) {
    std::size_t len = 0;
    cmd[0] = '\0';
    append(cmd, len, baseCmd);
    append(cmd, len, " ");
    // An empty name (no archive found) leaves the prefix and its space alone.
    if (!fileName.empty()) append(cmd, len, archiveArgument(fileName));
    for (int i = 0; i < ports.comPortCount; ++i) {
        if (!append(cmd, len, " -COM " + std::to_string(ports.comPorts[static_cast<std::size_t>(i)]))) break;
    }
}

}  // namespace jarvolt
