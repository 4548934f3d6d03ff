// fifolynx-probe: what the device library sees of the FT60x chips on this
// machine, and whether data goes through them.  It works through the FT_*
// functions like any program that uses the library; only to explain a chip
// that the library could not list (it opens every chip it lists) does it look
// at the bus itself through libusb and at the device nodes.
#include "d3er_api.h"

#include <grp.h>
#include <libusb.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

#ifndef FIFOLYNX_VERSION
// This fallback applies when the build defines no version. A definition has to be a string
// literal, because --version glues it into its printf format by literal concatenation; a percent
// sign in it would be read as a conversion.
#define FIFOLYNX_VERSION "unknown"
#endif

// Exit codes; the help text lists them.
enum exit_code : int {
    // Zero also means "carry on" inside the program: cmd_info and cmd_transfer test the result of
    // open_or_explain as a truth value, so success has to stay 0 and the failures non-zero.
    EXIT_OK = 0,
    EXIT_USAGE = 1,
    EXIT_NO_DEVICE = 2,
    // The list command returns this as soon as one chip is refused, even when other chips were
    // listed and printed. The commands that take a location return it for the chip they were asked
    // to open.
    EXIT_PERMISSION = 3,
    EXIT_FAILED = 4,
};

// Limits and defaults are written out by hand here: 1048576 repeats options::bytes, 1-32 repeats
// max_queue, 64G repeats max_bytes, and the exit codes repeat exit_code. Change them together.
constexpr const char* help_text =
    "usage: fifolynx-probe [-v] [--json] list\n"
    "       fifolynx-probe [-v] [--json] info LOC\n"
    "       fifolynx-probe [-v] loopback LOC [--bytes N] [--channel C]\n"
    "       fifolynx-probe [-v] rate LOC [--bytes N] [--channel C] [--queue Q]\n"
    "                                    [--stream]\n"
    "       fifolynx-probe --help | --version\n"
    "\n"
    "  list      the FT60x chips on the bus: location, type, VID:PID (as lsusb shows\n"
    "            it), speed, serial number, description, device node and whether\n"
    "            this user may open it (if not: why, and the command that fixes it)\n"
    "  info      open the chip and show the configuration the library read:\n"
    "            firmware version, FIFO mode, channels, notification settings\n"
    "            and whether the Java class can receive (java_receive)\n"
    "  loopback  write N bytes (default 1048576) to channel C's OUT pipe (default\n"
    "            channel 0: pipe 0x02, FT603 0x01), read them back from its IN pipe\n"
    "            and compare; the chip's FIFO side must loop data back\n"
    "  rate      the same transfer, timed: write and read rates; a progress line on\n"
    "            stderr each second (rewritten in place on a terminal)\n"
    "            --queue Q  keep Q asynchronous transfers of 64 KiB in flight on each\n"
    "                       pipe (1-32; default: one synchronous transfer at a time)\n"
    "            --stream   the streaming mode on both pipes (streaming size 64 KiB),\n"
    "                       turned off again afterwards (FT600/FT601 of revision\n"
    "                       0x106 and later; default: off)\n"
    "\n"
    "  N         bytes, at most 68719476736 (64G); a K, M or G suffix: KiB, MiB, GiB\n"
    "  LOC       a location as list shows it (0x0102 = bus 1, address 2), or BUS:ADDR\n"
    "  -v        the library's log on stderr (FT_SetDebug level 3)\n"
    "  --json    list and info print one JSON object\n"
    "\n"
    "exit codes: 0 ok; 1 usage; 2 no such device; 3 a chip's device node cannot be\n"
    "opened by this user (see the udev rule 60-fifolynx.rules, which the project\n"
    "installs into <prefix>/lib/udev/rules.d/; udev reads it only from\n"
    "/etc/udev/rules.d/ or /usr/lib/udev/rules.d/, so under another prefix copy it\n"
    "to /etc/udev/rules.d/); 4 open, transfer or compare failed.\n";

// Printed at most once per run, however many nodes are refused, and followed by the line from
// rule_place that says where the rule was found.
constexpr const char* udev_hint =
    "  The project's udev rule gives the logged-in user (uaccess) and the group plugdev\n"
    "  access: it is installed as <prefix>/lib/udev/rules.d/60-fifolynx.rules (copy it\n"
    "  to /etc/udev/rules.d/ when the prefix is not /usr), then run\n"
    "  'udevadm control --reload && udevadm trigger' and plug the board in again.\n";

// Where udev reads rules from; a rule under any other prefix does nothing.
constexpr const char* udev_rule_dirs[] = {"/etc/udev/rules.d", "/usr/lib/udev/rules.d", "/lib/udev/rules.d"};
// rule_place builds its paths from this constant, but help_text and udev_hint spell the name out
// themselves, so a rename touches three places.
constexpr const char* rule_name = "60-fifolynx.rules";

// run() fills this from the arguments and hands it on by const reference; the commands do not
// change it.
struct options {
    bool verbose = false;
    bool json = false;
    std::string command;
    // The words after the command, in order. list accepts none; info, loopback and rate need
    // exactly one, the location.
    std::vector<std::string> args;
    uint64_t bytes = 1 << 20;
    unsigned channel = 0;
    unsigned queue = 0;  // 0: synchronous transfers
    bool stream = false;
};

// Limits of the transfer options.
constexpr uint64_t max_bytes = uint64_t{64} << 30;
// With 64 KiB per transfer, 32 slots on both pipes come to 4 MiB of buffers in async_slots.
constexpr unsigned max_queue = 32;

// --- text helpers ----------------------------------------------------------

std::string json_text(const std::string& s) {
    // The result is a quoted string in plain ASCII, whatever bytes the descriptor held. It is
    // ready to be placed in the output, so callers must not add quotation marks of their own.
    std::string out = "\"";
    // The loop variable is unsigned so that a byte such as 0xC3 reaches the %04x below as 00c3. As
    // a signed char it would be sign-extended to ffffffc3 and spoil the escape.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            // An escape is six characters and a terminator, which fits in the eight bytes.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The digit count is a minimum, padded with zeros: hex(0x102, 4) gives "0x0102". A 32-bit value
// needs at most eight digits, so widths up to eight fit the buffer.
std::string hex(uint32_t value, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*" PRIx32, digits, value);
    return buf;
}

// The copy ends at the first NUL or at the end of the field, whichever comes first, so a
// completely filled field is not read past its end.
std::string field_text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// A number in `base`, or with base 0: hexadecimal after "0x", decimal
// otherwise (a leading 0 does not mean octal: "010" is ten, as in
// /dev/bus/usb/001/010).
std::optional<uint64_t> parse_count(const std::string& text, int base = 0) {
    // strtoull accepts a sign and would turn "-1" into 18446744073709551615 without an error, so
    // signs are refused before it runs. The recursive call below repeats the test, which also
    // stops "0x-1".
    if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
    if (base == 0) {
        // At least one character must follow the prefix. "0x1F" is parsed again as "1F" in base 16
        // and gives 31, while a bare "0x" takes the decimal path and fails at the x.
        const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        return hex ? parse_count(text.substr(2), 16) : parse_count(text, 10);
    }
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number look bad.
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, base);
    // A non-zero *end means that characters were left over, so "12ab" is refused as a whole
    // instead of being read as 12.
    if (errno || *end) return std::nullopt;
    return value;
}

// A byte count: a number as parse_count reads it, or a decimal one followed
// by K, M or G (binary multiples).
std::optional<uint64_t> parse_bytes(const std::string& text) {
    // text.back() below has no meaning for an empty string.
    if (text.empty()) return std::nullopt;
    unsigned shift = 0;
    switch (text.back()) {
        case 'K':
        case 'k':
            shift = 10;
            break;
        case 'M':
        case 'm':
            shift = 20;
            break;
        case 'G':
        case 'g':
            shift = 30;
            break;
        default:
            return parse_count(text);
    }
    // The part before a suffix is decimal without exception: "4K" gives 4 << 10 = 4096, while
    // "0x10K" is refused because the base 10 parse stops at the x.
    auto value = parse_count(text.substr(0, text.size() - 1), 10);
    // The test comes before the shift so that no high bits are lost. With G the largest value
    // accepted here is 17179869183; run() applies the much lower max_bytes afterwards.
    if (!value || *value > (UINT64_MAX >> shift)) return std::nullopt;
    return *value << shift;
}

// "0x0102", "258", or BUS:ADDR in decimal as the device node names them
// ("1:2", "001:002").
std::optional<uint32_t> parse_location(const std::string& text) {
    // A colon selects the bus and address form. "001:010" gives bus 1, address 10 and so 0x010A;
    // without a colon, "258" and "0x0102" both name the location that "1:2" does.
    const auto colon = text.find(':');
    if (colon != std::string::npos) {
        auto bus = parse_count(text.substr(0, colon), 10);
        auto address = parse_count(text.substr(colon + 1), 10);
        // Each part has to fit its byte of the location. An address of 256 would otherwise spill
        // into the bus number and name a different device.
        if (!bus || !address || *bus > 255 || *address > 255) return std::nullopt;
        return static_cast<uint32_t>(*bus << 8 | *address);
    }
    auto loc = parse_count(text);
    if (!loc || *loc > 0xFFFF) return std::nullopt;
    return static_cast<uint32_t>(*loc);
}

// --- device nodes ----------------------------------------------------------

struct node_state {
    std::string path;  // /dev/bus/usb/BBB/DDD
    bool exists = false;
    bool accessible = false;  // read and write for this user
    // The errno of the failed access(), or 0 when it succeeded or the node is missing. Callers
    // compare it with EACCES to tell a permission problem from other causes.
    int access_errno = 0;
    unsigned mode = 0;      // permission bits
    std::string mode_text;  // "crw-rw----"
    std::string owner, group;
    // Kept beside the group's name because the membership test and the removal of repeated advice
    // work on the number.
    gid_t gid = 0;
};

std::string name_of_user(uid_t uid) {
    // The returned record belongs to the C library and a later lookup may overwrite it; returning
    // a std::string copies the name out at once. A user without an entry is shown by number, such
    // as "1000".
    if (const passwd* pw = ::getpwuid(uid)) return pw->pw_name;
    return std::to_string(uid);
}

std::string name_of_group(gid_t gid) {
    if (const group* gr = ::getgrgid(gid)) return gr->gr_name;
    return std::to_string(gid);
}

// The location's high byte is the bus and its low byte the address, so 0x0102 becomes
// /dev/bus/usb/001/002. For a missing node the path is set and the remaining fields keep their
// defaults, so look at exists before the mode or owner.
node_state node_of(uint32_t loc) {
    node_state n;
    char path[64];
    std::snprintf(path, sizeof path, "/dev/bus/usb/%03u/%03u", (loc >> 8) & 0xFF, loc & 0xFF);
    n.path = path;
    struct stat st {};
    if (::stat(path, &st) != 0) return n;
    n.exists = true;
    n.mode = st.st_mode & 07777;
    n.mode_text = S_ISCHR(st.st_mode) ? "c" : S_ISDIR(st.st_mode) ? "d" : S_ISFIFO(st.st_mode) ? "p" : "-";
    const char* bits = "rwxrwxrwx";
    // The mask starts at the owner's read bit and moves one place right per turn, in step with the
    // letters. Mode 0660 gives "rw-rw----" after the type letter.
    for (int i = 0; i < 9; ++i) n.mode_text += (st.st_mode & (0400 >> i)) ? bits[i] : '-';
    n.owner = name_of_user(st.st_uid);
    n.group = name_of_group(st.st_gid);
    n.gid = st.st_gid;
    // Asking the kernel takes access control lists into account, such as those that uaccess
    // grants. Working it out from the mode bits and owner would miss them.
    n.accessible = ::access(path, R_OK | W_OK) == 0;
    // errno has to be read right after access(), before another call can change it.
    n.access_errno = n.accessible ? 0 : errno;
    return n;
}

std::string node_summary(const node_state& n) {
    if (!n.exists) return n.path + " (missing)";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", n.mode);
    return n.path + " " + n.mode_text + " (" + mode + ") " + n.owner + ":" + n.group;
}

bool in_group(gid_t gid) {
    // getgroups is not required to report the effective group, so that one is compared separately.
    if (::getegid() == gid) return true;
    // A size of zero asks for the number of supplementary groups. If the second call fails or
    // returns another number, the answer is false, and the advice then suggests joining the group.
    const int n = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(n > 0 ? static_cast<size_t>(n) : 0);
    if (n > 0 && ::getgroups(n, groups.data()) == n)
        return std::find(groups.begin(), groups.end(), gid) != groups.end();
    return false;
}

// Where the udev rule is, and whether udev reads it: one line for the advice.
std::string rule_place() {
    // The first directory that holds the rule ends the search. Existence is all that is tested,
    // not whether this user can read the file or what it contains.
    for (const char* dir : udev_rule_dirs) {
        const std::string path = std::string(dir) + "/" + rule_name;
        if (::access(path.c_str(), F_OK) == 0) return "  The rule is installed at " + path + " (read by udev).\n";
    }
    std::string text =
        std::string("  No ") + rule_name + " in /etc/udev/rules.d or /usr/lib/udev/rules.d, where udev reads rules";
    // readlink does not write a terminator, so one byte is held back for it. When the link cannot
    // be read, the text ends with the plain notice that no rule was found.
    char self[4096];
    const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (len > 0) {
        self[len] = '\0';
        std::string prefix(self);
        // Two cuts remove the program's name and its directory: /usr/local/bin/fifolynx-probe
        // becomes /usr/local, and the rule is then looked for under /usr/local/lib/udev/rules.d.
        for (int up = 0; up < 2 && prefix.find('/') != std::string::npos; ++up) prefix.erase(prefix.rfind('/'));
        const std::string ours = prefix + "/lib/udev/rules.d/" + rule_name;
        if (::access(ours.c_str(), F_OK) == 0)
            return text + ";\n  this probe's prefix has it: sudo cp " + ours + " /etc/udev/rules.d/\n";
    }
    return text + ".\n";
}

// Whether joining the node's group would let this user open it.
bool group_would_do(const node_state& n) { return (n.mode & 0060) == 0060 && !in_group(n.gid); }

void group_advice(const node_state& n) {
    const std::string user = name_of_user(::geteuid());
    std::fprintf(stderr,
                 "  The node's group %s may use it, and user %s is not in that group: add the user\n"
                 "  to it, then log out and in again (or reboot) for it to take effect:\n"
                 "    sudo usermod -aG %s $USER\n",
                 n.group.c_str(), user.c_str(), n.group.c_str());
}

// Why this user cannot open the nodes, and the commands that fix it: joining
// the group of a node that its group may use, else the udev rule.
void permission_advice(const std::vector<const node_state*>& nodes) {
    // Groups already explained, by number, so that three refused nodes of one group yield a single
    // usermod command.
    std::vector<gid_t> told;
    bool rule = false;
    for (const node_state* n : nodes) {
        // The choice is made per node, so one run can print both kinds of advice. A node with mode
        // 0660 whose group this user lacks asks for group membership; one with mode 0600 asks for
        // the rule.
        if (!group_would_do(*n)) {
            rule = true;
        } else if (std::find(told.begin(), told.end(), n->gid) == told.end()) {
            told.push_back(n->gid);
            group_advice(*n);
        }
    }
    if (rule) {
        std::fputs(udev_hint, stderr);
        std::fputs(rule_place().c_str(), stderr);
    }
}

void explain_permission(const node_state& n) {
    std::fprintf(stderr, "fifolynx-probe: %s: permission denied for this user (%s)\n", n.path.c_str(),
                 node_summary(n).c_str());
    permission_advice({&n});
}

// --- what is on the bus ----------------------------------------------------

struct chip {
    // The location is the key that ties the library's record, the libusb device and the device
    // node together.
    uint32_t loc = 0;
    std::string type;   // FT600, FT601, FT603, FT600/FT601
    std::string speed;  // super, high, full
    // Both stay empty for a chip that the library did not list, since survey fills them from the
    // library's record alone. The text output shows "?" for them.
    std::string serial, description;
    uint16_t vid = 0, pid = 0;
    bool listed = false;  // in the library's list (the library could open it)
    bool opened = false;  // open in this process
    node_state node;
};

std::string type_name(uint32_t type) {
    switch (type) {
        case FT_DEVICE_600:
            return "FT600/FT601";  // until it has been opened once
        case FT_DEVICE_601:
            return "FT601";
        case FT_DEVICE_603:
            return "FT603";
        default:
            return "unknown";
    }
}

std::vector<FT_DEVICE_INFO> library_list() {
    uint32_t count = 0;
    // A failure looks the same as an empty list to the callers. survey can still find the chips
    // through libusb afterwards.
    if (FT_CreateDeviceInfoList(&count) != FT_OK) return {};
    // The four spare records leave room if more chips are reported by the second call than by the
    // first. They also keep the buffer non-empty when the count is zero.
    std::vector<FT_DEVICE_INFO> list(count + 4);
    uint32_t listed = 0;
    if (FT_GetDeviceInfoListEx(list.data(), static_cast<uint32_t>(list.size()), &listed) != FT_OK) return {};
    // The reported number is capped at the buffer's size, so the result holds no records beyond
    // those there was room for; the unused spares are dropped.
    list.resize(std::min<size_t>(listed, list.size()));
    return list;
}

// Whether the descriptors look like an FT600/FT601 or FT603 in its normal
// configuration (the shape the library's checks accept), read without
// opening the device.
std::optional<std::string> ft60x_shape(libusb_device* device) {
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(device, &d) != 0) return std::nullopt;
    libusb_config_descriptor* config = nullptr;
    // A device without an active configuration has nothing to compare and counts as not
    // recognised.
    if (libusb_get_active_config_descriptor(device, &config) != 0 || !config) return std::nullopt;
    // The owner frees the descriptor on each of the returns below. The lambda reads through the
    // raw pointer, so it must not be used once this function has returned.
    std::unique_ptr<libusb_config_descriptor, void (*)(libusb_config_descriptor*)> owned(config,
                                                                                         libusb_free_config_descriptor);
    // The count of alternate settings is tested before altsetting[0] is read. The subclass differs
    // by family: 0xFF for the FT600 and FT601, 0x06 for the FT603.
    auto vendor_interface = [&](int i, uint8_t subclass) {
        const libusb_interface& in = config->interface[i];
        return in.num_altsetting == 1 && in.altsetting[0].bInterfaceClass == 0xFF &&
               in.altsetting[0].bInterfaceSubClass == subclass;
    };
    // The interface count is tested before interfaces 0 and 1 are looked at. The product id merely
    // picks the name: 0x601E and 0x601F are told apart, and a different id still matches by shape
    // and gets the joint name.
    if (d.bDeviceClass == 0xEF && d.bDeviceSubClass == 0x02 && d.bDeviceProtocol == 0x01 && d.bcdDevice == 0 &&
        config->bNumInterfaces == 2 && vendor_interface(0, 0xFF) && vendor_interface(1, 0xFF))
        return std::string(d.idProduct == 0x601E ? "FT600" : d.idProduct == 0x601F ? "FT601" : "FT600/FT601");
    // Between two and five interfaces are accepted here, and a single one that does not fit
    // rejects the device.
    if (d.bDeviceClass == 0 && d.bcdDevice == 0x0001 && config->bNumInterfaces >= 2 && config->bNumInterfaces <= 5) {
        for (int i = 0; i < config->bNumInterfaces; ++i)
            if (!vendor_interface(i, 0x06)) return std::nullopt;
        return std::string("FT603");
    }
    return std::nullopt;
}

std::string speed_name(int libusb_speed) {
    switch (libusb_speed) {
        case LIBUSB_SPEED_SUPER_PLUS:
            return "super-plus";
        case LIBUSB_SPEED_SUPER:
            return "super";
        case LIBUSB_SPEED_HIGH:
            return "high";
        case LIBUSB_SPEED_FULL:
            return "full";
        case LIBUSB_SPEED_LOW:
            return "low";
        default:
            return "unknown";
    }
}

// The library's list, plus the chips it could not list.
std::vector<chip> survey() {
    std::vector<chip> chips;
    for (const FT_DEVICE_INFO& info : library_list()) {
        chip c;
        c.loc = info.loc_id;
        c.type = type_name(info.type);
        // The faster flag is tested first, and a record with neither flag counts as full speed.
        c.speed = info.flags & FT_FLAGS_SUPERSPEED ? "super" : info.flags & FT_FLAGS_HISPEED ? "high" : "full";
        // A 16-character serial number fills its field without a terminator.
        c.serial = field_text(info.serial_number, sizeof info.serial_number);
        c.description = field_text(info.description, sizeof info.description);
        // The id holds the vendor in its upper half and the product in its lower half: 0x0403601F
        // splits into 0403 and 601F.
        c.vid = static_cast<uint16_t>(info.id >> 16);
        c.pid = static_cast<uint16_t>(info.id & 0xFFFF);
        c.listed = true;
        c.opened = info.flags & FT_FLAGS_OPENED;
        c.node = node_of(c.loc);
        chips.push_back(std::move(c));
    }
    libusb_context* ctx = nullptr;
    // If libusb cannot be started, the library's own list is returned as it came, without the
    // additions or the sort below.
    if (libusb_init(&ctx) != 0) return chips;
    libusb_device** devices = nullptr;
    // A negative result is an error. The loop then does not run, and the list is not freed because
    // none was handed out.
    const ssize_t total = libusb_get_device_list(ctx, &devices);
    for (ssize_t i = 0; i < total; ++i) {
        const uint32_t loc =
            static_cast<uint32_t>(libusb_get_bus_number(devices[i])) << 8 | libusb_get_device_address(devices[i]);
        // A chip from the library's list keeps its fuller record. Without this test it would
        // appear a second time, marked as not listed.
        if (std::any_of(chips.begin(), chips.end(), [&](const chip& c) { return c.loc == loc; })) continue;
        auto shape = ft60x_shape(devices[i]);
        if (!shape) continue;
        // The descriptor is read again because ft60x_shape returns just the type's name; the
        // vendor and product numbers are needed here.
        libusb_device_descriptor d{};
        libusb_get_device_descriptor(devices[i], &d);
        chip c;
        c.loc = loc;
        c.type = *shape;
        c.speed = speed_name(libusb_get_device_speed(devices[i]));
        c.vid = d.idVendor;
        c.pid = d.idProduct;
        c.node = node_of(loc);
        chips.push_back(std::move(c));
    }
    // The second argument drops libusb's reference on each device along with the array. This has
    // to happen before the context is closed.
    if (total >= 0) libusb_free_device_list(devices, 1);
    libusb_exit(ctx);
    std::sort(chips.begin(), chips.end(), [](const chip& a, const chip& b) { return a.loc < b.loc; });
    return chips;
}

// Why a chip at this location cannot be used, as an exit code with its message.
int explain_unusable(uint32_t loc) {
    // The survey is taken afresh, so the answer describes the bus after the failed open, and a
    // chip unplugged in between is reported as absent.
    for (const chip& c : survey()) {
        if (c.loc != loc) continue;
        // Permission is blamed when the node is there and access() failed with EACCES. A missing
        // node or another errno falls through to the general message and EXIT_FAILED.
        if (c.node.exists && !c.node.accessible && c.node.access_errno == EACCES) {
            explain_permission(c.node);
            return EXIT_PERMISSION;
        }
        std::fprintf(stderr, "fifolynx-probe: %s: the library cannot open the chip at %s (%s)\n", hex(loc, 4).c_str(),
                     c.node.path.c_str(), node_summary(c.node).c_str());
        return EXIT_FAILED;
    }
    std::fprintf(stderr, "fifolynx-probe: no FT60x chip at location %s (fifolynx-probe list shows them)\n",
                 hex(loc, 4).c_str());
    return EXIT_NO_DEVICE;
}

// --- list ------------------------------------------------------------------

// VID:PID as lsusb shows it: "0403:601f".
std::string usb_id(const chip& c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04x:%04x", c.vid, c.pid);
    return buf;
}

int cmd_list(const options& o) {
    const std::vector<chip> chips = survey();
    bool refused = false;
    if (o.json) {
        std::printf("{\"devices\":[");
        for (size_t i = 0; i < chips.size(); ++i) {
            const chip& c = chips[i];
            char mode[8];
            // A missing node has mode 0, so the JSON shows "0000" beside node_exists false;
            // readers should look at that flag first.
            std::snprintf(mode, sizeof mode, "%04o", c.node.mode);
            std::printf(
                "%s{\"location\":%s,\"bus\":%u,\"address\":%u,\"type\":%s,\"speed\":%s,\"vid\":%s,"
                "\"pid\":%s,\"id\":%s,\"serial\":%s,\"description\":%s,\"listed\":%s,\"opened\":%s,"
                "\"node\":%s,\"node_exists\":%s,\"accessible\":%s,\"mode\":%s,\"owner\":%s,\"group\":%s}",
                i ? "," : "", json_text(hex(c.loc, 4)).c_str(), (c.loc >> 8) & 0xFF, c.loc & 0xFF,
                json_text(c.type).c_str(), json_text(c.speed).c_str(), json_text(hex(c.vid, 4)).c_str(),
                json_text(hex(c.pid, 4)).c_str(), json_text(usb_id(c)).c_str(), json_text(c.serial).c_str(),
                json_text(c.description).c_str(), c.listed ? "true" : "false", c.opened ? "true" : "false",
                json_text(c.node.path).c_str(), c.node.exists ? "true" : "false", c.node.accessible ? "true" : "false",
                json_text(mode).c_str(), json_text(c.node.owner).c_str(), json_text(c.node.group).c_str());
        }
        std::printf("]}\n");
    } else if (chips.empty()) {
        std::printf("no FT60x chips found\n");
    } else {
        std::printf("%-8s %-11s %-9s %-10s %-16s %-32s %s\n", "LOCATION", "TYPE", "ID", "SPEED", "SERIAL",
                    "DESCRIPTION", "NODE");
        for (const chip& c : chips) {
            std::string access = c.node.accessible ? "ok" : "NO ACCESS";
            std::printf("%-8s %-11s %-9s %-10s %-16s %-32s %s %s\n", hex(c.loc, 4).c_str(), c.type.c_str(),
                        usb_id(c).c_str(), c.speed.c_str(), c.listed ? c.serial.c_str() : "?",
                        c.listed ? c.description.c_str() : "?", node_summary(c.node).c_str(), access.c_str());
        }
    }
    std::vector<const node_state*> refused_nodes;
    for (const chip& c : chips) {
        // A listed chip is not counted as refused, whatever its node looks like. For the unlisted
        // ones the same three node tests are used as in explain_unusable.
        const bool no = !c.listed && c.node.exists && !c.node.accessible && c.node.access_errno == EACCES;
        // The pointers lead into chips, which is const and outlives this vector, so they stay
        // valid until the advice is printed.
        if (no) refused_nodes.push_back(&c.node);
        refused = refused || no;
    }
    if (refused) {
        // The explanation goes to stderr, which leaves the JSON object on stdout intact for a
        // program that reads it.
        std::fprintf(stderr,
                     "fifolynx-probe: this user may not open every chip (NO ACCESS above); the library "
                     "does not list those.\n");
        permission_advice(refused_nodes);
        return EXIT_PERMISSION;
    }
    return EXIT_OK;
}

// --- an open chip ----------------------------------------------------------

class open_chip {
  public:
    // Null handle when the open failed; status() says why.
    explicit open_chip(uint32_t loc) : loc_(loc) {
        // The location travels in the pointer argument as a number; with FT_OPEN_BY_LOCATION it is
        // not the address of anything.
        status_ = FT_Create(reinterpret_cast<void*>(static_cast<uintptr_t>(loc)), FT_OPEN_BY_LOCATION, &handle_);
        // The handle is cleared on failure whatever the call left in it, so that the destructor
        // closes nothing and get() can serve as the success test.
        if (status_ != FT_OK) handle_ = nullptr;
    }
    ~open_chip() {
        if (handle_) FT_Close(handle_);
    }
    // Copying is ruled out because two owners of one handle would close it twice.
    open_chip(const open_chip&) = delete;
    open_chip& operator=(const open_chip&) = delete;

    FT_HANDLE get() const { return handle_; }
    FT_STATUS status() const { return status_; }
    // The library's record of the chip (its type is exact once opened).
    std::optional<FT_DEVICE_INFO> info() const {
        // The list is built again on each call, so callers keep the result. It is empty when the
        // chip's location is no longer listed, and they must cope with that.
        for (const FT_DEVICE_INFO& info : library_list())
            if (info.loc_id == loc_) return info;
        return std::nullopt;
    }

  private:
    uint32_t loc_;
    FT_HANDLE handle_ = nullptr;
    FT_STATUS status_ = FT_OK;
};

// Opens the chip or says why not; returns the exit code on failure.
int open_or_explain(uint32_t loc, std::unique_ptr<open_chip>& out) {
    // out is assigned on success alone. After a failure the caller's pointer is unchanged and the
    // failed object goes away here, without a close.
    auto c = std::make_unique<open_chip>(loc);
    if (c->get()) {
        out = std::move(c);
        return EXIT_OK;
    }
    const int code = explain_unusable(loc);
    // EXIT_FAILED means that the survey did find the chip but permissions do not explain the
    // failure, so the status of FT_Create is added. The other codes already come with their full
    // explanation.
    if (code == EXIT_FAILED || code == EXIT_OK) {
        const node_state n = node_of(loc);
        std::fprintf(stderr, "fifolynx-probe: FT_Create of %s failed with status %u%s\n", hex(loc, 4).c_str(),
                     static_cast<unsigned>(c->status()),
                     n.accessible ? " (is another program using it? -v shows the library's log)" : "");
        return EXIT_FAILED;
    }
    return code;
}

// The low byte comes first: 0x34 followed by 0x12 gives 0x1234. The caller has to make sure that
// at + 1 lies inside the record.
uint32_t read_u16(const std::vector<uint8_t>& r, size_t at) { return r[at] | r[at + 1] << 8; }

int cmd_info(const options& o, uint32_t loc) {
    std::unique_ptr<open_chip> c;
    // The chip stays open until this function returns, through the reads below and on the early
    // returns too.
    if (int code = open_or_explain(loc, c)) return code;
    const auto info = c->info();
    // Without a record the type is unknown, and the chip is then shown by the FT600 and FT601
    // branch below, without the serial, description, VID and PID rows.
    const uint32_t type = info ? info->type : uint32_t{FT_DEVICE_UNKNOWN};
    uint32_t firmware = 0;
    const FT_STATUS fw_status = FT_GetFirmwareVersion(c->get(), &firmware);
    uint32_t size = 0;
    std::vector<uint8_t> record;
    // The first call passes no buffer and asks for the length; the second fills a record of that
    // length. Both results share cfg_status, so a failure of either one is caught below.
    FT_STATUS cfg_status = FT_GetChipConfigurationEx(c->get(), nullptr, 0, &size);
    if (cfg_status == FT_OK) {
        record.resize(size);
        cfg_status = FT_GetChipConfigurationEx(c->get(), record.data(), size, &size);
    }
    // Both reads have been tried by now, so the message can give the status of each instead of the
    // first failure alone.
    if (fw_status != FT_OK || cfg_status != FT_OK) {
        std::fprintf(stderr,
                     "fifolynx-probe: %s: reading the chip failed (firmware: status %u, configuration: "
                     "status %u)\n",
                     hex(loc, 4).c_str(), static_cast<unsigned>(fw_status), static_cast<unsigned>(cfg_status));
        return EXIT_FAILED;
    }

    // What the record says, as (name, JSON value, text) rows.
    struct row {
        std::string name, json, text;
    };
    std::vector<row> rows;
    // The json part must already be valid JSON, quoted or escaped where needed, because the output
    // loop prints it as it is. The rows appear in the order in which they are added.
    auto add = [&](std::string name, std::string json, std::string text) {
        rows.push_back({std::move(name), std::move(json), std::move(text)});
    };
    add("location", json_text(hex(loc, 4)), hex(loc, 4));
    add("type", json_text(type_name(type)), type_name(type));
    if (info) {
        std::string serial = field_text(info->serial_number, sizeof info->serial_number);
        add("serial", json_text(serial), serial);
        std::string description = field_text(info->description, sizeof info->description);
        add("description", json_text(description), description);
        add("vid", json_text(hex(info->id >> 16, 4)), hex(info->id >> 16, 4));
        add("pid", json_text(hex(info->id & 0xFFFF, 4)), hex(info->id & 0xFFFF, 4));
    }
    if (type == FT_DEVICE_603) {
        char version[32];
        // The FT603 packs three parts into the number, 8, 8 and 16 bits wide: 0x01020003 is shown
        // as "1.2.3".
        std::snprintf(version, sizeof version, "%u.%u.%u", firmware >> 24, (firmware >> 16) & 0xFF, firmware & 0xFFFF);
        add("firmware_version", json_text(version), version);
        std::string in, out, in_json, out_json;
        for (unsigned i = 0; i < 4; ++i) {
            // Bytes 12 to 15 of an FT603 record stand for IN channels 0 to 3 and bytes 16 to 19
            // for the OUT channels; non-zero means present. The text names the channels that are
            // there, while the JSON array has a true or false for each of the four.
            if (record[12 + i]) in += (in.empty() ? "" : " ") + std::to_string(i);
            if (record[16 + i]) out += (out.empty() ? "" : " ") + std::to_string(i);
            in_json += std::string(i ? "," : "") + (record[12 + i] ? "true" : "false");
            out_json += std::string(i ? "," : "") + (record[16 + i] ? "true" : "false");
        }
        add("in_channels", "[" + in_json + "]", in.empty() ? "none" : in);
        add("out_channels", "[" + out_json + "]", out.empty() ? "none" : out);
        add("notifications", json_text("data notifications are not used on the FT603"),
            "not used (the FT603 has no notification channel)");
    } else {
        add("firmware_version", json_text(hex(firmware, 4)), hex(firmware, 4));
        const unsigned fifo_mode = record[FT_CHIP_CONFIG_600_FIFO_MODE];
        const unsigned channel_config = record[FT_CHIP_CONFIG_600_CHANNEL_CONFIG];
        const uint32_t features = read_u16(record, FT_CHIP_CONFIG_600_OPTIONAL_FEATURES);
        add("fifo_mode", std::to_string(fifo_mode),
            fifo_mode == 0   ? "245 (0)"
            : fifo_mode == 1 ? "600 (1)"
                             : "unknown (" + std::to_string(fifo_mode) + ")");
        static const char* const layouts[] = {"4 channels", "2 channels", "1 channel", "1 channel, OUT only",
                                              "1 channel, IN only"};
        // Both tables are indexed by channel_config and must stay the same length, five entries
        // for values 0 to 4. A larger value is shown as invalid, with 0 channels.
        static const int counts[] = {4, 2, 1, 1, 1};
        add("channel_config", std::to_string(channel_config),
            (channel_config <= 4 ? std::string(layouts[channel_config]) : std::string("invalid")) + " (" +
                std::to_string(channel_config) + ")");
        add("channels", std::to_string(channel_config <= 4 ? counts[channel_config] : 0),
            std::to_string(channel_config <= 4 ? counts[channel_config] : 0));
        add("optional_features", json_text(hex(features, 4)), hex(features, 4));
        // This bit works in reverse: when it is set the feature is off, so the JSON value is false
        // for a set bit.
        add("cancel_session_on_underrun", (features & 0x2) ? "false" : "true",
            (features & 0x2) ? "off (bit 1 set)" : "on (bit 1 clear)");
        std::string per_channel, per_json;
        for (unsigned i = 0; i < 4; ++i) {
            // Channel i is governed by bit 2 + i. With features 0x000C, channels 0 and 1 are on
            // and channels 2 and 3 are off.
            const bool on = features & (0x4u << i);
            per_channel += std::string(i ? " " : "") + std::to_string(i) + ":" + (on ? "on" : "off");
            per_json += std::string(i ? "," : "") + (on ? "true" : "false");
        }
        add("notification_messages", "[" + per_json + "]", per_channel + " (bits 2-5)");
        // The Java class receives only what notification messages announce:
        // an IN channel whose bit is off delivers nothing to it.
        const unsigned in_channels = channel_config <= 4 && channel_config != 3 ? counts[channel_config] : 0;
        std::string on, off;  // channel numbers, separated by spaces
        // Only channels that the configuration provides count. Features 0x000C give "yes" with two
        // channels, but with four channels they give "only on channel 0 1" and name 2 and 3 as
        // off.
        for (unsigned i = 0; i < in_channels; ++i) {
            std::string& list = (features & (0x4u << i)) ? on : off;
            list += (list.empty() ? "" : " ") + std::to_string(i);
        }
        std::string verdict;
        if (in_channels == 0)
            verdict = "no: the chip has no IN channel in this channel configuration";
        else if (on.empty())
            verdict =
                "no: notification messages are off on every IN channel, so the Java class receives nothing; "
                "set bits 2-5 of optional_features (one per channel) in the chip configuration";
        else if (off.empty())
            verdict = "yes: notification messages are on for every IN channel";
        else
            verdict = "only on channel " + on + ": notification messages are off on channel " + off +
                      ", which the Java class does not receive";
        // The JSON value is true as soon as one IN channel has its bit set. A program that needs a
        // particular channel should read notification_messages.
        add("java_receive", on.empty() ? "false" : "true", verdict);
    }

    if (o.json) {
        std::printf("{");
        for (size_t i = 0; i < rows.size(); ++i)
            std::printf("%s%s:%s", i ? "," : "", json_text(rows[i].name).c_str(), rows[i].json.c_str());
        std::printf("}\n");
    } else {
        for (const row& r : rows) std::printf("%-28s %s\n", (r.name + ":").c_str(), r.text.c_str());
    }
    return EXIT_OK;
}

// --- loopback and rate -------------------------------------------------------

struct transfer_result {
    // written and read count bytes moved, even in a run that fails. compared stops growing at the
    // first mismatch, so it covers complete parts that matched.
    uint64_t written = 0, read = 0, compared = 0;
    double write_seconds = 0, read_seconds = 0;
    // The stream offset of the first wrong byte. The two byte fields below have a meaning only
    // when this is set.
    std::optional<uint64_t> mismatch_at;
    uint8_t wrote_byte = 0, read_byte = 0;
    // Empty means that the transfers themselves went through; the data may still differ, which
    // mismatch_at tells.
    std::string failure;
};

// The value depends on the stream offset alone, so the checker can compute it without keeping what
// was sent. Offsets 0, 1 and 2 give 1, 132 and 7; offset 256 gives 8 instead of 1, so neighbouring
// blocks of 256 bytes differ too.
uint8_t pattern_byte(uint64_t i) { return static_cast<uint8_t>((i * 131 + (i >> 8) * 7 + 1) & 0xFF); }

// One size serves the synchronous chunks, the buffers of the asynchronous slots and the streaming
// size, so a change here changes all three.
constexpr uint32_t transfer_chunk = 64 * 1024;
// For synchronous calls this limits each single call. In queued mode stall_watch uses it as the
// longest time without a completion.
constexpr uint32_t transfer_timeout_ms = 2000;

// How a transfer shows its progress on stderr: loopback after each quarter
// (on a terminal after each chunk), rate once a second.
enum class progress_style { none, quarters, each_second };

class progress_report {
  public:
    progress_report(progress_style style, uint64_t total) : style_(style), total_(total), tty_(::isatty(2)) {}
    ~progress_report() {
        // The line rewritten on a terminal has no line end yet. Closing it here, also after a
        // failed transfer, keeps the result from being printed onto the same line.
        if (line_open_) std::fprintf(stderr, "\n");
    }
    progress_report(const progress_report&) = delete;
    progress_report& operator=(const progress_report&) = delete;

    // `done` bytes written and read back so far.
    void update(uint64_t done) {
        if (style_ == progress_style::quarters) {
            if (tty_) {
                // total_ must not be zero here; cmd_transfer refuses --bytes 0 before it starts a
                // transfer.
                std::fprintf(stderr, "\r%" PRIu64 " of %" PRIu64 " bytes written and read back (%3u%%)", done, total_,
                             static_cast<unsigned>(done * 100 / total_));
                line_open_ = true;
            } else if (int quarter = static_cast<int>(done * 4 / total_); quarter != last_quarter_) {
                // The first update prints too, because the field starts at -1. For 1 MiB in 64 KiB
                // steps the lines come at 65536, 262144, 524288, 786432 and 1048576 bytes.
                last_quarter_ = quarter;
                std::fprintf(stderr, "%" PRIu64 " of %" PRIu64 " bytes written and read back\n", done, total_);
            }
        } else if (style_ == progress_style::each_second) {
            const auto now = clock::now();
            if (now < next_) return;
            // Adding to the planned time, not to the current one, keeps the reports on a steady
            // beat. After a delay of more than a second the beat starts again from now, so that
            // missed reports do not come in a burst.
            next_ += std::chrono::seconds(1);
            if (next_ <= now) next_ = now + std::chrono::seconds(1);
            const double seconds = std::chrono::duration<double>(now - start_).count();
            // The rate is the average since the start, with the bytes counted once although they
            // travel both ways. At least a second has passed by now, so the division cannot meet
            // zero.
            std::fprintf(stderr, "%srate: %" PRIu64 " of %" PRIu64 " bytes written and read back (%3u%%), %.2f MB/s%s",
                         tty_ ? "\r" : "", done, total_, static_cast<unsigned>(done * 100 / total_),
                         static_cast<double>(done) / seconds / 1e6, tty_ ? "" : "\n");
            line_open_ = tty_;
        }
    }

  private:
    using clock = std::chrono::steady_clock;
    progress_style style_;
    uint64_t total_;
    bool tty_;
    bool line_open_ = false;
    int last_quarter_ = -1;
    clock::time_point start_ = clock::now();
    // This uses start_, which is initialised first because it is declared first; keep the two in
    // this order.
    clock::time_point next_ = start_ + std::chrono::seconds(1);
};

// Compares what came back with what was sent, from stream offset `at`.
void compare(transfer_result& r, const uint8_t* in, uint64_t at, uint32_t n) {
    // Once a mismatch is recorded, later calls do nothing, so the first wrong offset is the one
    // reported while the transfer itself goes on.
    for (uint32_t i = 0; i < n && !r.mismatch_at; ++i) {
        if (in[i] != pattern_byte(at + i)) {
            r.mismatch_at = at + i;
            r.wrote_byte = pattern_byte(at + i);
            r.read_byte = in[i];
        }
    }
}

std::string pipe_failure(const char* what, uint8_t pipe, FT_STATUS s, uint64_t after) {
    return std::string(what) + " pipe " + hex(pipe, 2) + " failed with status " + std::to_string(s) + " after " +
           std::to_string(after) + " bytes";
}

// One synchronous write, then reading it back, chunk by chunk.
transfer_result run_transfer(FT_HANDLE h, uint8_t out_pipe, uint8_t in_pipe, uint64_t total, progress_style style) {
    using clock = std::chrono::steady_clock;
    transfer_result r;
    std::vector<uint8_t> out(transfer_chunk), in(transfer_chunk);
    progress_report progress(style, total);
    while (r.written < total) {
        // The last chunk takes what is left: 100000 bytes go as 65536 and 34464.
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(transfer_chunk, total - r.written));
        for (uint32_t i = 0; i < n; ++i) out[i] = pattern_byte(r.written + i);
        uint32_t done = 0;
        auto start = clock::now();
        FT_STATUS s = FT_WritePipe(h, out_pipe, out.data(), n, &done, transfer_timeout_ms);
        // Only the time inside the calls is added up, so filling and comparing the buffers does
        // not lower the reported rates.
        r.write_seconds += std::chrono::duration<double>(clock::now() - start).count();
        // The bytes are counted before the status is looked at, so the failure message includes
        // what a broken write did deliver.
        r.written += done;
        // A short write is a failure even with a good status, because the loop below waits for all
        // n bytes to come back.
        if (s != FT_OK || done != n) {
            r.failure = pipe_failure("write to", out_pipe, s, r.written);
            return r;
        }
        // Read back what this chunk sent before the next one goes.
        uint32_t got = 0;
        // A read may return less than was asked for, so it is repeated for the rest, placed behind
        // what has already arrived.
        while (got < n) {
            uint32_t part = 0;
            start = clock::now();
            s = FT_ReadPipe(h, in_pipe, in.data() + got, n - got, &part, transfer_timeout_ms);
            r.read_seconds += std::chrono::duration<double>(clock::now() - start).count();
            got += part;
            // A read that succeeds with no bytes ends the run as well; otherwise this loop could
            // go round for ever.
            if (s != FT_OK || part == 0) {
                r.read += got;
                r.failure = pipe_failure("read from", in_pipe, s, r.read);
                return r;
            }
        }
        // r.read still holds the offset at which this chunk began, so the comparison has to come
        // before the count is raised.
        compare(r, in.data(), r.read, n);
        r.read += got;
        if (!r.mismatch_at) r.compared = r.read;
        progress.update(r.read);
    }
    return r;
}

// Cancels the transfers of both pipes when nothing completed for the
// time-out: an asynchronous transfer does not time out by itself.
class stall_watch {
  public:
    stall_watch(FT_HANDLE h, uint8_t out_pipe, uint8_t in_pipe)
        : h_(h), out_pipe_(out_pipe), in_pipe_(in_pipe), thread_([this] { run(); }) {}
    ~stall_watch() {
        {
            // stop_ changes under the mutex, so the change cannot fall between the thread's test
            // of it and its wait, where the wake-up would be lost.
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        // After the join no abort can be under way any more, so the caller may close the handle
        // once this object is gone.
        thread_.join();
    }
    stall_watch(const stall_watch&) = delete;
    stall_watch& operator=(const stall_watch&) = delete;

    void progressed() {
        std::lock_guard lock(mutex_);
        // The thread is not woken for this. It wakes at the old deadline and works out a new one:
        // with progress at 1500 ms, the wake-up at 2000 ms leads to another wait until 3500 ms.
        last_ = clock::now();
    }
    bool stalled() const { return stalled_.load(); }

  private:
    using clock = std::chrono::steady_clock;
    void run() {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            const auto deadline = last_ + std::chrono::milliseconds(transfer_timeout_ms);
            if (clock::now() >= deadline) {
                // The flag is set before the aborts, so whoever sees a transfer end as aborted by
                // this thread also finds stalled() true.
                stalled_ = true;
                // The aborts run without the mutex; otherwise progressed() and the destructor
                // would be held up for as long as they take.
                lock.unlock();
                FT_AbortPipe(h_, out_pipe_);
                FT_AbortPipe(h_, in_pipe_);
                // The watch fires once and ends. run_queued treats the cancelled transfer as a
                // failure and does not start new ones.
                return;
            }
            wake_.wait_until(lock, deadline);
        }
    }

    FT_HANDLE h_;
    uint8_t out_pipe_, in_pipe_;
    std::mutex mutex_;
    std::condition_variable wake_;
    clock::time_point last_ = clock::now();  // guarded by mutex_
    bool stop_ = false;                      // guarded by mutex_
    // Atomic because stalled() reads it without taking the mutex.
    std::atomic<bool> stalled_{false};
    std::thread thread_;  // last: starts once the fields above exist
};

// One asynchronous transfer slot: its record, its buffer and what it asked for.
struct async_slot {
    FT_OVERLAPPED record{};
    std::vector<uint8_t> buffer;
    // A completed write must have moved exactly this many bytes. For a read, the part that is
    // missing goes back to be asked for again.
    uint32_t asked = 0;
    // Set slot by slot, so that after a failure part way through initialise() the destructor
    // releases just the records that were set up.
    bool initialised = false;
    bool in_flight = false;
};

// The slots of both pipes.  Whatever happens, the transfers still in flight
// are cancelled and completed before their buffers and records go.
class async_slots {
  private:
    FT_HANDLE h_;
    uint8_t out_pipe_, in_pipe_;

  public:
    std::vector<async_slot> writes, reads;  // never resized: the records stay where they are

    async_slots(FT_HANDLE h, uint8_t out_pipe, uint8_t in_pipe, unsigned depth)
        : h_(h), out_pipe_(out_pipe), in_pipe_(in_pipe), writes(depth), reads(depth) {}
    ~async_slots() {
        // The pipes are aborted only when something is outstanding, so a run that ended normally
        // leaves them alone.
        bool any = false;
        for (auto* pool : {&writes, &reads})
            for (async_slot& s : *pool) any = any || s.in_flight;
        if (any) {
            FT_AbortPipe(h_, out_pipe_);
            FT_AbortPipe(h_, in_pipe_);
        }
        for (auto* pool : {&writes, &reads}) {
            for (async_slot& s : *pool) {
                uint32_t ignored = 0;
                // The wait comes after the abort, as a transfer without data might otherwise not
                // end, and before the release, as the record is in use until the transfer has
                // completed.
                if (s.in_flight) FT_GetOverlappedResult(h_, &s.record, &ignored, 1);
                if (s.initialised) FT_ReleaseOverlapped(h_, &s.record);
            }
        }
    }
    async_slots(const async_slots&) = delete;
    async_slots& operator=(const async_slots&) = delete;

    FT_STATUS initialise() {
        for (auto* pool : {&writes, &reads}) {
            for (async_slot& s : *pool) {
                s.buffer.resize(transfer_chunk);
                if (const FT_STATUS status = FT_InitializeOverlapped(h_, &s.record); status != FT_OK) return status;
                s.initialised = true;
            }
        }
        return FT_OK;
    }
};

// Keeps `depth` writes and `depth` reads of one chunk each in flight; reads
// never ask for more than the writes have sent.  Transfers of a pipe
// complete in order, so what each read brings is the next part of the stream.
transfer_result run_queued(FT_HANDLE h, uint8_t out_pipe, uint8_t in_pipe, uint64_t total, unsigned depth,
                           progress_style style) {
    using clock = std::chrono::steady_clock;
    transfer_result r;
    async_slots slots(h, out_pipe, in_pipe, depth);
    // On failure the slots that were prepared are released by the destructor of slots when this
    // function returns.
    if (const FT_STATUS s = slots.initialise(); s != FT_OK) {
        r.failure = "FT_InitializeOverlapped failed with status " + std::to_string(s);
        return r;
    }
    progress_report progress(style, total);
    // The deques hold indexes in the order of submission, which is also the order of the stream.
    // Completions are taken from the front, so that r.written and r.read grow without gaps.
    std::deque<size_t> writing, reading;  // slots in flight, oldest first
    uint64_t sent = 0, asked = 0;         // bytes handed to writes, asked for by reads
    const auto start = clock::now();
    auto since_start = [&] { return std::chrono::duration<double>(clock::now() - start).count(); };
    // Declared last: it stops (and cancels nothing more) before the slots go.
    stall_watch watch(h, out_pipe, in_pipe);

    auto complete = [&](async_slot& s, uint32_t* done) {
        // This waits until the transfer ends. A transfer that stands still is ended by
        // stall_watch, which is why the wait needs no time limit of its own.
        const FT_STATUS status = FT_GetOverlappedResult(h, &s.record, done, 1);
        // The mark is removed whatever the status, since the transfer is over; the destructor must
        // not wait for it a second time.
        s.in_flight = false;
        watch.progressed();
        // The watch cancelled it: report it as the synchronous path would.
        return status == FT_OPERATION_ABORTED && watch.stalled() ? FT_STATUS{FT_TIMEOUT} : status;
    };
    for (;;) {
        for (size_t i = 0; i < slots.writes.size() && sent < total; ++i) {
            async_slot& s = slots.writes[i];
            if (s.in_flight) continue;
            // With a total of 200000 and two slots, the first round sends 65536 twice; later
            // writes carry 65536 and the remaining 3392.
            s.asked = static_cast<uint32_t>(std::min<uint64_t>(transfer_chunk, total - sent));
            for (uint32_t k = 0; k < s.asked; ++k) s.buffer[k] = pattern_byte(sent + k);
            const FT_STATUS status = FT_WritePipeAsync(h, out_pipe, s.buffer.data(), s.asked, &s.record);
            // FT_IO_PENDING is the expected answer. With another status the slot is not marked as
            // in flight, so the destructor does not wait for a transfer that was not accepted.
            if (status != FT_IO_PENDING) {
                r.failure = pipe_failure("write to", out_pipe, status, r.written);
                return r;
            }
            s.in_flight = true;
            writing.push_back(i);
            sent += s.asked;
        }
        for (size_t i = 0; i < slots.reads.size() && asked < sent; ++i) {
            async_slot& s = slots.reads[i];
            if (s.in_flight) continue;
            // Reads are limited to bytes already handed to writes. A read for more could wait for
            // data that nobody is sending.
            s.asked = static_cast<uint32_t>(std::min<uint64_t>(transfer_chunk, sent - asked));
            const FT_STATUS status = FT_ReadPipeAsync(h, in_pipe, s.buffer.data(), s.asked, &s.record);
            if (status != FT_IO_PENDING) {
                r.failure = pipe_failure("read from", in_pipe, status, r.read);
                return r;
            }
            s.in_flight = true;
            reading.push_back(i);
            asked += s.asked;
        }
        // With nothing in flight after both loops, sent has reached total and asked has reached
        // sent, so the whole stream has gone out and come back.
        if (writing.empty() && reading.empty()) break;
        // The oldest write first while it is older than what the oldest read
        // waits for; then the oldest read.
        const bool write_first = !writing.empty() && (reading.empty() || r.written <= r.read);
        // At the start both counts are 0, so a write is awaited; then written is 65536 and read is
        // 0, so a read follows, and with full chunks the two alternate. Waiting for a write does
        // not hold back the reads, which are already in flight.
        if (write_first) {
            async_slot& s = slots.writes[writing.front()];
            writing.pop_front();
            uint32_t done = 0;
            const FT_STATUS status = complete(s, &done);
            r.written += done;
            // The time runs from the common start to the latest completed write, so it overlaps
            // with the reading time. The synchronous path adds up separate call times instead.
            r.write_seconds = since_start();
            if (status != FT_OK || done != s.asked) {
                r.failure = pipe_failure("write to", out_pipe, status, r.written);
                return r;
            }
            continue;
        }
        async_slot& s = slots.reads[reading.front()];
        reading.pop_front();
        uint32_t done = 0;
        const FT_STATUS status = complete(s, &done);
        // r.read is the offset of this part's first byte, so the comparison comes before the sum.
        // It also covers bytes delivered by a read that then failed.
        compare(r, s.buffer.data(), r.read, done);
        r.read += done;
        r.read_seconds = since_start();
        if (!r.mismatch_at) r.compared = r.read;
        if (status != FT_OK || done == 0) {
            r.failure = pipe_failure("read from", in_pipe, status, r.read);
            return r;
        }
        // If a read of 65536 brings 16384 bytes, asked drops by 49152, and the next round submits
        // a read for them in a free slot.
        asked -= s.asked - done;  // a short read: the rest is asked for again
        progress.update(r.read);
    }
    return r;
}

// Streaming mode on a channel's two pipes while it lives, off again after.
class streaming_mode {
  public:
    streaming_mode(FT_HANDLE h, uint8_t out_pipe, uint8_t in_pipe) : h_(h), out_pipe_(out_pipe), in_pipe_(in_pipe) {}
    ~streaming_mode() {
        // The pipes are switched back separately, so a mode that was enabled on one of them alone
        // is undone there and nowhere else.
        if (out_on_) FT_ClearStreamPipe(h_, 0, 0, out_pipe_);
        if (in_on_) FT_ClearStreamPipe(h_, 0, 0, in_pipe_);
    }
    streaming_mode(const streaming_mode&) = delete;
    streaming_mode& operator=(const streaming_mode&) = delete;

    FT_STATUS enable() {
        FT_STATUS s = FT_SetStreamPipe(h_, 0, 0, out_pipe_, transfer_chunk);
        if (s != FT_OK) return s;
        // Noted before the IN pipe is tried: if that call fails, the destructor still turns the
        // OUT pipe off again.
        out_on_ = true;
        s = FT_SetStreamPipe(h_, 0, 0, in_pipe_, transfer_chunk);
        in_on_ = s == FT_OK;
        return s;
    }

  private:
    FT_HANDLE h_;
    uint8_t out_pipe_, in_pipe_;
    bool out_on_ = false, in_on_ = false;
};

int cmd_transfer(const options& o, uint32_t loc, bool rate) {
    // Refused before the chip is opened. The progress report divides by this number.
    if (o.bytes == 0) {
        std::fprintf(stderr, "fifolynx-probe: --bytes must be at least 1\n");
        return EXIT_USAGE;
    }
    std::unique_ptr<open_chip> c;
    if (int code = open_or_explain(loc, c)) return code;
    // The record is taken after the open, when the chip's type is exact; the pipe numbers depend
    // on it.
    const auto info = c->info();
    const bool ft603 = info && info->type == FT_DEVICE_603;
    // The first OUT pipe is 0x01 on an FT603 and 0x02 otherwise, with one pipe per channel after
    // it. Channel 3 of an FT601 is therefore 0x05, and its IN pipe 0x85 adds the direction bit.
    const uint8_t out_pipe = static_cast<uint8_t>((ft603 ? 0x01 : 0x02) + o.channel);
    const uint8_t in_pipe = static_cast<uint8_t>(out_pipe | 0x80);
    const char* what = rate ? "rate" : "loopback";
    // Declared after the chip, so it is destroyed first and turns the mode off while the handle is
    // still open. The asynchronous slots live inside run_queued and are finished before that.
    streaming_mode streaming(c->get(), out_pipe, in_pipe);
    if (o.stream) {
        if (const FT_STATUS s = streaming.enable(); s != FT_OK) {
            std::printf("%s: FAILED: the streaming mode could not be turned on (status %u%s)\n", what,
                        static_cast<unsigned>(s), s == FT_NOT_SUPPORTED ? ": this chip does not support it" : "");
            return EXIT_FAILED;
        }
    }
    const progress_style style = rate ? progress_style::each_second : progress_style::quarters;
    const transfer_result r = o.queue ? run_queued(c->get(), out_pipe, in_pipe, o.bytes, o.queue, style)
                                      : run_transfer(c->get(), out_pipe, in_pipe, o.bytes, style);
    // A broken transfer is reported ahead of wrong data, so a mismatch seen before the break is
    // not mentioned.
    if (!r.failure.empty()) {
        std::printf("%s: FAILED: %s\n", what, r.failure.c_str());
        return EXIT_FAILED;
    }
    // Wrong data fails the rate command as well: its figures are printed only when the bytes came
    // back as they were sent.
    if (r.mismatch_at) {
        std::printf("%s: FAILED: %" PRIu64 " bytes written to pipe %s, %" PRIu64 " read from %s; byte %" PRIu64
                    " differs (wrote 0x%02x, read 0x%02x)\n",
                    what, r.written, hex(out_pipe, 2).c_str(), r.read, hex(in_pipe, 2).c_str(), *r.mismatch_at,
                    r.wrote_byte, r.read_byte);
        return EXIT_FAILED;
    }
    if (rate) {
        if (o.queue)
            std::printf("queue: %u transfers of %u bytes in flight on each pipe (write and read overlap)\n", o.queue,
                        transfer_chunk);
        if (o.stream)
            std::printf("stream: on for pipes %s and %s (streaming size %u)\n", hex(out_pipe, 2).c_str(),
                        hex(in_pipe, 2).c_str(), transfer_chunk);
        // MB means 1000000 bytes here, unlike the binary suffixes of --bytes: 1 MiB in 0.1 s is
        // shown as 10.49 MB/s. A time of zero gives 0 instead of a division by zero.
        auto mbps = [](uint64_t bytes, double s) { return s > 0 ? static_cast<double>(bytes) / s / 1e6 : 0.0; };
        std::printf("write: %.2f MB/s (%" PRIu64 " bytes to pipe %s in %.3f s)\n", mbps(r.written, r.write_seconds),
                    r.written, hex(out_pipe, 2).c_str(), r.write_seconds);
        std::printf("read:  %.2f MB/s (%" PRIu64 " bytes from pipe %s in %.3f s)\n", mbps(r.read, r.read_seconds),
                    r.read, hex(in_pipe, 2).c_str(), r.read_seconds);
    } else {
        std::printf("loopback: OK: %" PRIu64 " bytes written to pipe %s, read from %s and compared\n", r.compared,
                    hex(out_pipe, 2).c_str(), hex(in_pipe, 2).c_str());
    }
    return EXIT_OK;
}

// --- command line -----------------------------------------------------------

int usage_error(const std::string& message) {
    std::fprintf(stderr, "fifolynx-probe: %s\n(fifolynx-probe --help explains the commands)\n", message.c_str());
    return EXIT_USAGE;
}

int run(int argc, char** argv) {
    options o;
    // Options may stand before or after the command, and when one is repeated the last value
    // counts. Checks that depend on the command wait until the loop has ended.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Help and version act as soon as they are met, so a wrong option further to the right is
        // not reported, but one to the left is.
        if (a == "-h" || a == "--help") {
            std::fputs(help_text, stdout);
            return EXIT_OK;
        }
        if (a == "--version") {
            std::printf("fifolynx-probe " FIFOLYNX_VERSION "\n");
            return EXIT_OK;
        }
        if (a == "-v" || a == "--verbose") {
            o.verbose = true;
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--stream") {
            o.stream = true;
        } else if (a == "--bytes" || a == "--channel" || a == "--queue") {
            if (i + 1 >= argc) return usage_error(a + " needs a value");
            // The increment moves i onto the value, so argv[i] in the messages below names the
            // value and the loop does not take it for a word of its own. Suffixes such as K are
            // understood for --bytes alone.
            const auto value = a == "--bytes" ? parse_bytes(argv[++i]) : parse_count(argv[++i]);
            if (!value) return usage_error("bad value for " + a + ": " + argv[i]);
            if (a == "--bytes") {
                if (*value > max_bytes)
                    return usage_error("--bytes " + std::string(argv[i]) + " is more than the limit of " +
                                       std::to_string(max_bytes) + " bytes (64G)");
                o.bytes = *value;
            } else if (a == "--queue") {
                // Zero is refused because o.queue uses it to mean that no queue was asked for. The
                // range test also makes the narrowing to unsigned lose nothing.
                if (*value < 1 || *value > max_queue)
                    return usage_error("bad value for --queue: " + std::string(argv[i]) + " (1-" +
                                       std::to_string(max_queue) + ")");
                o.queue = static_cast<unsigned>(*value);
            } else {
                if (*value > 3) return usage_error("bad value for --channel: " + std::string(argv[i]) + " (0-3)");
                o.channel = static_cast<unsigned>(*value);
            }
        } else if (!a.empty() && a[0] == '-') {
            return usage_error("unknown option " + a);
        } else if (o.command.empty()) {
            o.command = a;
        } else {
            o.args.push_back(a);
        }
    }
    if (o.command.empty()) return usage_error("no command given");
    // The log is switched on before the first command touches the library, so it covers listing
    // and opening too.
    if (o.verbose) FT_SetDebug(stderr, FT_LOG_LEVEL_INFO);
    const bool takes_location = o.command == "info" || o.command == "loopback" || o.command == "rate";
    if (o.command == "list") {
        if (!o.args.empty()) return usage_error("list takes no arguments");
        return cmd_list(o);
    }
    if (!takes_location) return usage_error("unknown command " + o.command);
    if (o.args.size() != 1) return usage_error(o.command + " needs one location (LOC)");
    const auto loc = parse_location(o.args[0]);
    if (!loc) return usage_error("bad location " + o.args[0] + " (0x0102 or 1:2)");
    // Options that do not suit the command are refused before the chip is opened.
    if (o.json && o.command != "info") return usage_error("--json is for list and info");
    if ((o.queue || o.stream) && o.command != "rate") return usage_error("--queue and --stream are for rate");
    if (o.command == "info") return cmd_info(o, *loc);
    return cmd_transfer(o, *loc, o.command == "rate");
}

}  // namespace

int main(int argc, char** argv) {
    // The handles, slots and threads of a command are locals below run(), so they are closed and
    // joined by the time the lines after this call run.
    const int code = run(argc, argv);
    std::fflush(stdout);
    FT_SetDebug(nullptr, 0);
    return code;
}
