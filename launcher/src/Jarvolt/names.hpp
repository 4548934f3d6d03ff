// The launcher's pure steps: the port a device name announces, the archive
// choice, the archive's command-line argument and the command line.  No
// Win32 types, so that they build natively too (the fuzz targets).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace jarvolt {

// The fixed start of every command line, inner quotation marks included.
inline constexpr char baseCmd[] =
    R"(jre\bin\javaw -jar -Xms512M -Xmx1024M -Dsun.java2d.uiScale.enabled="false" -Dprism.allowhidpi="false")";
static_assert(sizeof(baseCmd) - 1 == 101);

inline constexpr std::size_t maxComPorts = 10;
inline constexpr std::size_t cmdSize = 255;  // 254 characters and the terminator

// The COM port numbers found, in discovery order.
struct port_list {
    std::array<int, maxComPorts> comPorts{};
    int comPortCount = 0;

    // False (and nothing stored) once all entries are used.
    bool add(int port);
};

// The port number that a device's name announces ("... (COM5)" gives 5), and
// the port text ("COM5"). Empty when the name holds no "(COM" followed by a
// decimal number that fits an int.
struct port_name {
    std::string text;
    int number;
};
std::optional<port_name> portFromName(std::string_view name);

// Whether an archive created at `candidate` replaces the one chosen so far,
// created at `chosen` (times as 64-bit counts): only a strictly later one
// does, so the first found wins among equal times.
constexpr bool replacesChoice(std::uint64_t chosen, std::uint64_t candidate) { return chosen < candidate; }

// The archive's file name as it goes on the command line: unchanged when the
// runtime would read it as one plain argument, otherwise quoted.
std::string archiveArgument(std::string_view fileName);

// cmd = baseCmd, the archive and one "-COM <n>" per port. A piece that would
// not fit in cmd is left out whole, and so is every port after it.
void buildCommandLine(char (&cmd)[cmdSize], std::string_view fileName, const port_list& ports);

}  // namespace jarvolt
