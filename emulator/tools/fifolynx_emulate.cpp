// fifolynx-emulate [--device DEVICE]... -- COMMAND [ARG]...
// fifolynx-emulate --help | --version
//
// Runs COMMAND under the umockdev preload against emulated USB devices that
// live in this process: the testbed and the device models are created here,
// the command inherits UMOCKDEV_DIR and LD_PRELOAD, and this process answers
// its usbdevfs ioctls until it exits.  The exit status is the
// command's (128 + signal number when it was killed).
//
// While the command runs, a control socket (path in FIFOLYNX_EMU_CONTROL)
// takes one command per line and answers one line, "ok ..." or "err REASON":
//   plug DEVICE | unplug ID | vanish ID | devices | notify ID EP LEN |
//   inject ID CHANNEL HEX | stall ID EP | fail ID EP STATUS | traffic ID EP |
//   clear ID | in-flight ID EP | hold ID EP [BYTES] | release ID EP | held ID EP
// (usage_text() below says what each one does).
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fifolynx/emu/models.hpp"
#include "fifolynx/emu/testbed.hpp"

namespace {

using namespace fifolynx::emu;

// Converts the whole of text or throws invalid_argument naming what. Base 0 lets the prefix choose
// the base, so "16", "0x10" and "020" all give 16. max is inclusive, and callers rely on it when
// they narrow the result to uint8_t or uint16_t.
unsigned long parse_number(const std::string& what, const std::string& text, unsigned long max) {
    size_t used = 0;
    unsigned long v = 0;
    try {
        v = std::stoul(text, &used, 0);
    } catch (const std::exception&) {
        // A failed conversion, whether not a number or too large for unsigned long, is folded into
        // the test below: used stays 0, which cannot equal the size of a non-empty text. That way
        // stoul's own out_of_range never escapes, which handle_line would report as a missing
        // device.
        used = 0;
    }
    // The empty test must come before text[0] is read. used catches trailing characters ("12x"
    // stops at 2 of 3), and the minus test is needed because stoul accepts "-1" and wraps it to a
    // huge value.
    if (text.empty() || used != text.size() || text[0] == '-' || v > max)
        throw std::invalid_argument("bad " + what + ": " + text);
    return v;
}

// Empty fields are kept, so callers can reject them: "1..4" gives "1", "" and "4". An empty string
// gives no parts at all, not one empty part.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep)) parts.push_back(cur);
    // getline reports no field after a final separator, so it is added here. "ft601," becomes
    // "ft601" and "", and parse_device then complains about an empty key instead of ignoring the
    // comma.
    if (!s.empty() && s.back() == sep) parts.emplace_back();
    return parts;
}

std::string loc_hex(uint32_t loc) {
    char buf[16];
    // Four digits is a minimum width, so bus 1 address 2 prints as 0x0102. Even eight digits with
    // the prefix and terminator need 11 of the 16 bytes.
    std::snprintf(buf, sizeof buf, "0x%04x", loc);
    return buf;
}

std::string to_hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

// Takes bare digit pairs without separators; "0aff" gives 10 and 255. An empty text gives an empty
// vector.
std::vector<uint8_t> from_hex(const std::string& text) {
    if (text.size() % 2) throw std::invalid_argument("odd number of hex digits");
    std::vector<uint8_t> out;
    // Each pair gets its own 0x because parse_number picks the base from the prefix: a bare "10"
    // would be read as ten and a bare "0a" would be refused. A non-hex character leaves part of
    // the pair unread, which parse_number rejects.
    for (size_t i = 0; i < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(parse_number("hex", "0x" + text.substr(i, 2), 0xff)));
    return out;
}

#ifndef FIFOLYNX_VERSION
#define FIFOLYNX_VERSION "unknown"
#endif

// Keys of a DEVICE that place it and its node; every other key is the model's.
const std::map<std::string, std::string> rig_keys{
    {"bus", "N (1-127, default 1)"},
    {"addr", "N (2-127, default the lowest free)"},
    {"port", "P[.P...] (port path below the root hub, default the lowest free)"},
    {"speed", "full|high|super|super-plus (default super; mouse: full)"},
    {"mode", "OCTAL (the device node's permission bits, e.g. 0600)"},
    {"owner", "USER|UID (the device node's owner)"},
    {"group", "GROUP|GID (the device node's group)"},
};

// Builds the help from fixed text plus rig_keys, model_kinds(), model_keys() and
// model_key_aliases(), so a key added to those tables shows up here by itself. The defaults
// described in the prose are plain text and have to be kept in step by hand.
std::string usage_text() {
    std::string t =
        "usage: fifolynx-emulate [--device DEVICE]... -- COMMAND [ARG]...\n"
        "       fifolynx-emulate --help | --version\n"
        "Runs COMMAND under the umockdev preload against emulated USB devices.\n"
        "Without --device: one ft601 (bus 1, address 2, port 1, super speed, loopback\n"
        "on).  The exit status is COMMAND's (128 + signal number when it was killed);\n"
        "2 for a bad option, 127 when COMMAND cannot be started.\n"
        "\n"
        "--usbfs-memory-mb=N: usbfs limit on in-flight URB memory, as the kernel's\n"
        "  usbfs_memory_mb (default 16, 0 = off).\n"
        "\n"
        "DEVICE is KIND[,key=value]...; a boolean key alone (\"loopback\") means on.\n"
        "Numbers: decimal, 0x hex or 0 octal.  Booleans: 1/0 true/false yes/no on/off.\n"
        "Defaults of the chips: ft601 0403:601f and ft600 0403:601e, revision 0x110,\n"
        "600 FIFO mode, four channels, serial FT601S0001 (ft600: FT600S0001),\n"
        "loopback on (OUT channel i comes back on IN channel i; loopback=0 turns it\n"
        "off), auto_notify on (a notification announces what arrives on an IN\n"
        "channel), announce=new, read_ending=at_once, keep_out_bytes on,\n"
        "gpio_reply=immediate, gpio_delay_ms=100; every other boolean off.\n"
        "optional_features=0x3e: notification messages on all four channels (bits\n"
        "2-5); the chip announces data only on a channel whose bit is set, and\n"
        "notify=MASK sets those bits (bit i: channel i; notify=0 is a board whose\n"
        "host receives nothing through notifications).\n"
        "The ft603 is 0403:6030, serial FT603S0001, with loopback off; the hub is\n"
        "1d6b:0003 and the mouse 046d:c077.  Without mode/owner/group the node is as\n"
        "umockdev makes it, owned by the user who runs fifolynx-emulate.\n"
        "\n"
        "Keys of every kind (where the device sits and its node):\n";
    for (const auto& [key, what] : rig_keys) t += "  " + key + "=" + what + "\n";
    t += "\nKinds and their model keys:\n";
    for (const auto& kind : model_kinds()) {
        std::string line = "  " + kind + ":";
        for (const auto& key : model_keys(kind)) {
            std::string item = " " + key.name + (key.boolean() ? "[=BOOL]" : "=" + key.hint);
            // Wraps before an item that would take the line past 78 columns. The new line starts
            // with three blanks and each item brings one of its own, so continuation lines are
            // indented by four.
            if (line.size() + item.size() > 78) {
                t += line + "\n";
                line = "   ";
            }
            line += item;
        }
        t += line + "\n";
    }
    t += "  Short names:";
    for (const auto& [alias, key] : model_key_aliases()) t += " " + alias + "=" + key;
    t += "\n  channels is the chip's channel code: 0 four channels, 1 two, 2 one,\n"
         "  3 one OUT only, 4 one IN only.\n"
         "\n"
         "Control socket (path in FIFOLYNX_EMU_CONTROL; one command a line, answer\n"
         "\"ok ...\" or \"err REASON\"):\n"
         "  plug DEVICE           plug a device; answers \"ok ID LOCATION\"\n"
         "  unplug ID             remove it (remove event)\n"
         "  vanish ID             every request fails from now on, no remove event\n"
         "  devices               \"ok ID:LOCATION:KIND ...\" for every plugged device\n"
         "  notify ID EP LEN      queue a data notification (ft600/ft601)\n"
         "  inject ID CHANNEL HEX bytes for the host on a FIFO channel\n"
         "  stall ID EP           the next transfer on endpoint EP stalls (once)\n"
         "  fail ID EP STATUS     the oldest request parked on IN endpoint EP completes\n"
         "                        with STATUS: stall (the endpoint stays halted until\n"
         "                        the host clears it), overflow or error\n"
         "  traffic ID EP         what the device took on OUT endpoint EP, as hex (the\n"
         "                        log keeps the payloads of the most recent 32 MiB)\n"
         "  clear ID              forget the recorded traffic\n"
         "  in-flight ID EP       how many requests of the host are pending on endpoint EP\n"
         "  hold ID EP [BYTES]    OUT endpoint EP takes BYTES more (whole requests, 0 if\n"
         "                        not given), then nothing: later requests wait\n"
         "  release ID EP         the waiting requests on EP go on, in order\n"
         "  held ID EP            \"ok N\": requests waiting on EP\n"
         "An ID is the number plug answers (the --device devices are 0, 1, ...);\n"
         "a LOCATION is bus << 8 | address, as hex (0x0102).\n";
    return t;
}

constexpr const char* short_usage =
    "usage: fifolynx-emulate [--device DEVICE]... -- COMMAND [ARG]...  (--help for more)\n";

// A parsed --device / plug DEVICE.
struct device_choice {
    // Already checked against model_kinds() when parse_device returns. The optionals below stay
    // empty for keys that were not given, and plug() then picks the value.
    std::string kind;
    std::map<std::string, std::string> model_keys;
    std::optional<uint8_t> bus, address;
    std::optional<std::vector<uint8_t>> ports;
    std::optional<unsigned> speed;
    node_access node;
};

// Accepts a name or the rate in Mbit/s, so "high", "480" and "0x1e0" mean the same. The limit of
// 20000 only bounds the parse; the comparison after it admits just the four known rates.
unsigned parse_speed(const std::string& s) {
    static const std::map<std::string, unsigned> names{
        {"full", 12}, {"high", 480}, {"super", 5000}, {"super-plus", 10000}, {"superplus", 10000}};
    auto it = names.find(s);
    if (it != names.end()) return it->second;
    const auto v = parse_number("speed", s, 20000);
    if (v != 12 && v != 480 && v != 5000 && v != 10000) throw std::invalid_argument("bad speed: " + s);
    return static_cast<unsigned>(v);
}

// A value made only of digits is taken as an id without looking it up, so an id with no account
// works. Anything else must be a known name. Digits still go through parse_number, so a leading 0
// means octal: "010" is id 8.
unsigned parse_id(const std::string& key, const std::string& value, bool user) {
    // The limit leaves out 0xFFFFFFFF, which as a 32-bit uid or gid is -1, the value chown takes
    // as "leave unchanged".
    if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos)
        return static_cast<unsigned>(parse_number(key, value, 0xFFFFFFFEu));
    if (user) {
        if (const passwd* pw = ::getpwnam(value.c_str())) return pw->pw_uid;
    } else if (const group* gr = ::getgrnam(value.c_str())) {
        return gr->gr_gid;
    }
    throw std::invalid_argument("bad " + key + ": no such " + (user ? "user: " : "group: ") + value);
}

// Turns "ft601,bus=2,loopback=0" into a device_choice: the first field is the kind, each later one
// a key with an optional value. Placement and node keys are checked here; for model keys only the
// name and a missing value are, and the value goes on as text to make_model. When a key is
// repeated the last one wins.
device_choice parse_device(const std::string& text) {
    auto parts = split(text, ',');
    if (parts.empty() || parts[0].empty()) throw std::invalid_argument("empty device description");
    device_choice choice;
    choice.kind = parts[0];
    const auto& kinds = model_kinds();
    if (std::find(kinds.begin(), kinds.end(), choice.kind) == kinds.end())
        throw std::invalid_argument("unknown device kind: " + choice.kind +
                                    " (fifolynx-emulate --help lists the kinds)");
    for (size_t i = 1; i < parts.size(); ++i) {
        const auto eq = parts[i].find('=');
        // Without an equals sign eq is npos and substr returns the whole field, so a lone key such
        // as "loopback" ends up in key with an empty value. eq is kept because "key" and "key="
        // are treated differently further down.
        std::string key = parts[i].substr(0, eq);
        std::string value = eq == std::string::npos ? "" : parts[i].substr(eq + 1);
        if (key.empty()) throw std::invalid_argument("empty key in " + text);
        if (rig_keys.count(key) && eq == std::string::npos) throw std::invalid_argument("missing value for " + key);
        if (key == "bus") {
            choice.bus = static_cast<uint8_t>(parse_number("bus", value, 127));
            if (*choice.bus == 0) throw std::invalid_argument("bad bus: 0");
        } else if (key == "addr") {
            choice.address = static_cast<uint8_t>(parse_number("addr", value, 127));
            // Address 0 is the USB default address and 1 is left for the root hub, so devices
            // start at 2.
            if (*choice.address < 2) throw std::invalid_argument("bad addr: " + value);
        } else if (key == "port") {
            std::vector<uint8_t> ports;
            for (auto& p : split(value, '.')) {
                // Each step of the path must be 1 to 31, and an empty step fails in parse_number.
                // "1.4" becomes {1, 4}: port 4 of the hub on root port 1.
                const auto n = parse_number("port", p, 31);
                if (n == 0) throw std::invalid_argument("bad port: " + value);
                ports.push_back(static_cast<uint8_t>(n));
            }
            // ports is empty here only when the value itself was empty, as split() then returns
            // nothing and the loop never ran.
            if (ports.empty() || ports.size() > 7) throw std::invalid_argument("bad port: " + value);
            choice.ports = ports;
        } else if (key == "speed") {
            choice.speed = parse_speed(value);
        } else if (key == "mode") {
            // The digit check comes first because of the 0 put in front below. With that 0 the
            // value is read as octal however it was typed: "600" and "0600" both give 0600, where
            // a plain "600" would have been decimal.
            if (value.empty() || value.find_first_not_of("01234567") != std::string::npos)
                throw std::invalid_argument("bad mode: " + value + " (octal, e.g. 0600)");
            choice.node.mode = static_cast<unsigned>(parse_number("mode", "0" + value, 07777));
        } else if (key == "owner") {
            choice.node.uid = parse_id("owner", value, true);
        } else if (key == "group") {
            choice.node.gid = parse_id("group", value, false);
        } else {
            const auto model_key = find_model_key(choice.kind, key);
            if (!model_key)
                throw std::invalid_argument("unknown key for " + choice.kind + ": " + key +
                                            " (fifolynx-emulate --help lists the keys)");
            if (eq == std::string::npos) {
                if (!model_key->boolean())
                    throw std::invalid_argument("missing value for " + key + " (" + key + "=" + model_key->hint + ")");
                value = "1";
            }
            // Stored under the name from the key table, not as typed, so that a short name and its
            // full key share one entry and the default checks below find it.
            choice.model_keys[model_key->name] = value;
        }
    }
    // The FIFO chips loop their data back unless told otherwise, as the demo
    // and an application's own tests expect of an emulated board.
    if ((choice.kind == "ft601" || choice.kind == "ft600") && !choice.model_keys.count("loopback"))
        choice.model_keys["loopback"] = "1";
    // Keeps the hub's model in line with the speed of its connection: speed=high (480) gives
    // super_speed=0 and speed=super (5000) gives 1. An explicit super_speed wins, and without a
    // speed key the model's own default stands.
    if (choice.kind == "hub" && choice.speed && !choice.model_keys.count("super_speed"))
        choice.model_keys["super_speed"] = *choice.speed >= 5000 ? "1" : "0";
    return choice;
}

// The testbed, the devices on it and the choice of free locations.
class bench {
  public:
    // The kernel's usbfs_memory_mb for all devices; 0: no limit.
    void set_usbfs_memory_mb(unsigned long mb) { bed_.set_usbfs_memory_limit(static_cast<size_t>(mb) << 20); }
    // Returns the id.
    int plug(const std::string& text) {
        // Parsing and building the model come before the lock and before any change to the bench,
        // so a bad description leaves everything as it was.
        auto choice = parse_device(text);
        auto model = make_model(choice.kind, choice.model_keys);
        // Held from reading the occupied locations until the new one is recorded; otherwise two
        // concurrent calls could both pick the same free port or address.
        std::lock_guard lock(mu_);
        device_location loc;
        loc.bus = choice.bus.value_or(1);
        loc.speed_mbps = choice.speed.value_or(choice.kind == "mouse" ? 12u : 5000u);
        std::set<uint8_t> ports_used, addresses_used;
        std::set<std::vector<uint8_t>> paths_used;
        // Only ids still plugged count. where_ and kinds_ keep entries of unplugged devices, and
        // going through plugged() is what makes their ports and addresses free again.
        for (int id : bed_.plugged()) {
            const auto& l = where_.at(id);
            // Ports and addresses are unique per bus, so devices elsewhere don't matter: address 2
            // may exist on bus 1 and on bus 2.
            if (l.bus != loc.bus) continue;
            ports_used.insert(l.port_path.front());
            paths_used.insert(l.port_path);
            addresses_used.insert(l.address);
        }
        if (choice.ports) {
            loc.port_path = *choice.ports;
            // A given path clashes only with an identical one, so 1.3 and 1.4 can sit side by
            // side, as can 1 and 1.4.
            if (paths_used.count(loc.port_path)) throw std::invalid_argument("port in use");
        } else {
            // The automatic choice is always a root port, and a root port counts as taken when any
            // path starts with it. With devices at 1 and 2.3 the next one gets 3, so it never
            // lands on a port that leads to a deeper path.
            uint8_t p = 1;
            while (ports_used.count(p)) ++p;
            loc.port_path = {p};
        }
        if (choice.address) {
            loc.address = *choice.address;
            if (addresses_used.count(loc.address)) throw std::invalid_argument("address in use");
        } else {
            // The lowest gap is used: with 2 and 4 taken the answer is 3.
            uint8_t a = 2;
            while (addresses_used.count(a)) ++a;
            loc.address = a;
        }
        // The location is recorded only after the testbed accepted the device, so a throw here
        // leaves no entry behind for an id that does not exist.
        const int id = bed_.plug(model, loc, plug_options{}, choice.node);
        where_[id] = loc;
        kinds_[id] = choice.kind;
        return id;
    }

    // Runs one control line and returns the "ok" reply without a newline; every failure is an
    // exception that handle_line turns into "err". Words are split at whitespace, so a DEVICE on
    // the socket cannot contain blanks. It is entered without mu_ held, since plug() takes that
    // mutex itself and it is not recursive.
    std::string command(const std::string& line) {
        std::istringstream in(line);
        std::string verb;
        in >> verb;
        std::vector<std::string> args;
        for (std::string a; in >> a;) args.push_back(a);
        // Must be called before args is indexed with [], which does not check its range. The count
        // is exact, so surplus words are refused too.
        auto want = [&](size_t n) {
            if (args.size() != n)
                throw std::invalid_argument("usage: " + verb + " needs " + std::to_string(n) + " arguments");
        };
        auto id_arg = [&](size_t i) {
            // The limit keeps the value within int. A number above it is reported as a bad id,
            // while a smaller one that is not known becomes "no such device".
            const int id = static_cast<int>(parse_number("id", args.at(i), 1u << 20));
            bed_.devnode(id);  // throws for an unknown id
            return id;
        };
        if (verb == "plug") {
            want(1);
            const int id = plug(args[0]);
            return "ok " + std::to_string(id) + " " + loc_hex(bed_.loc_id(id));
        }
        if (verb == "unplug") {
            want(1);
            bed_.unplug(id_arg(0));
            return "ok";
        }
        if (verb == "vanish") {
            want(1);
            bed_.vanish(id_arg(0));
            return "ok";
        }
        if (verb == "devices") {
            want(0);
            std::string reply = "ok";
            // plug() adds to the testbed first and to kinds_ afterwards, both under mu_. Without
            // the lock this loop could meet an id that has no kind yet, and at() would throw.
            std::lock_guard lock(mu_);
            for (int id : bed_.plugged())
                reply += " " + std::to_string(id) + ":" + loc_hex(bed_.loc_id(id)) + ":" + kinds_.at(id);
            return reply;
        }
        if (verb == "notify") {
            want(3);
            const int id = id_arg(0);
            const auto ep = static_cast<uint8_t>(parse_number("endpoint", args[1], 0xff));
            const auto len = static_cast<uint16_t>(parse_number("length", args[2], 0xffff));
            // Notifications belong to the ft60x models alone, so another kind of device gives a
            // null cast and an error reply.
            auto ft = std::dynamic_pointer_cast<ft60x_model>(bed_.function(id));
            if (!ft) throw std::invalid_argument("device " + args[0] + " is not an FT600/FT601");
            ft->notify(ep, len);
            return "ok";
        }
        if (verb == "inject") {
            want(3);
            const int id = id_arg(0);
            const auto channel = static_cast<unsigned>(parse_number("channel", args[1], 4));
            const auto bytes = from_hex(args[2]);
            auto fn = bed_.function(id);
            // The two FIFO model types are tried in turn, and each takes the bytes through its own
            // inject(). Other devices are refused.
            if (auto ft = std::dynamic_pointer_cast<ft60x_model>(fn)) {
                ft->inject(channel, bytes);
            } else if (auto f3 = std::dynamic_pointer_cast<ft603_model>(fn)) {
                f3->inject(channel, bytes);
            } else {
                throw std::invalid_argument("device " + args[0] + " has no FIFO channels");
            }
            return "ok";
        }
        if (verb == "stall" || verb == "fail") {
            // stall takes ID and EP, fail takes a STATUS as well. They share the lookup of the
            // device, and stall returns before the status is looked at.
            want(verb == "stall" ? 2 : 3);
            const int id = id_arg(0);
            const auto ep = static_cast<uint8_t>(parse_number("endpoint", args[1], 0xff));
            auto dev = std::dynamic_pointer_cast<emulated_device>(bed_.function(id));
            if (!dev) throw std::invalid_argument("device " + args[0] + " has no FIFO endpoints");
            if (verb == "stall") {
                dev->stall_next(ep);
                return "ok";
            }
            static const std::map<std::string, usb_status> statuses{
                {"stall", usb_status::stall}, {"overflow", usb_status::overflow}, {"error", usb_status::error}};
            const auto status = statuses.find(args[2]);
            if (status == statuses.end())
                throw std::invalid_argument("bad status: " + args[2] + " (stall|overflow|error)");
            // Bit 7 of an endpoint address is the direction: 0x82 is IN endpoint 2 and passes,
            // 0x02 is its OUT counterpart and is refused.
            if (!(ep & 0x80)) throw std::invalid_argument("not an IN endpoint: " + args[1]);
            // fail acts on a request that is already waiting and arms nothing for later, so with
            // none parked the caller gets an error. stall is the one that applies to the next
            // transfer.
            if (!dev->fail_parked(ep, status->second)) throw std::invalid_argument("nothing parked on " + args[1]);
            return "ok";
        }
        if (verb == "traffic") {
            want(2);
            const int id = id_arg(0);
            const auto ep = static_cast<uint8_t>(parse_number("endpoint", args[1], 0xff));
            if (ep & 0x80) throw std::invalid_argument("not an OUT endpoint: " + args[1]);
            // Joins the payloads of all matching log entries in log order; the boundaries between
            // transfers are not visible in the reply. With nothing logged the answer is "ok" and a
            // trailing blank.
            std::vector<uint8_t> bytes;
            for (const auto& e : bed_.traffic(id)) {
                if (e.endpoint != ep) continue;
                // Endpoint 0 carries control transfers in both directions. Bit 7 of request_type
                // marks device-to-host, whose data the device sent and did not take.
                if (e.type == traffic_entry::kind::control && (e.setup.request_type & 0x80)) continue;
                // What the device took: nothing of a request still waiting,
                // the part it took of one that was cancelled.
                if (!e.completed) continue;
                // length may be smaller than the stored payload, or larger, and the minimum
                // handles both: length 512 with 4096 stored bytes yields 512, and the copy never
                // runs past the end of data.
                const size_t n = std::min(e.length, e.data.size());
                bytes.insert(bytes.end(), e.data.begin(), e.data.begin() + static_cast<std::ptrdiff_t>(n));
            }
            return "ok " + to_hex(bytes);
        }
        if (verb == "in-flight") {
            want(2);
            const int id = id_arg(0);
            const auto ep = static_cast<uint8_t>(parse_number("endpoint", args[1], 0xff));
            return "ok " + std::to_string(bed_.in_flight(id, ep));
        }
        if (verb == "hold" || verb == "release" || verb == "held") {
            // Fills in the optional BYTES before the count is checked, so "hold 0 0x02" runs as
            // "hold 0 0x02 0": the endpoint takes nothing more from now on.
            if (verb == "hold" && args.size() == 2) args.push_back("0");
            want(verb == "hold" ? 3 : 2);
            const int id = id_arg(0);
            const auto ep = static_cast<uint8_t>(parse_number("endpoint", args[1], 0xff));
            if (ep & 0x80) throw std::invalid_argument("not an OUT endpoint: " + args[1]);
            auto device = std::dynamic_pointer_cast<emulated_device>(bed_.function(id));
            if (!device) throw std::invalid_argument("device " + args[0] + " has no endpoints to hold");
            if (verb == "held") return "ok " + std::to_string(device->parked(ep));
            if (verb == "hold")
                device->hold_out(ep, static_cast<size_t>(parse_number("bytes", args[2], 1ul << 40)));
            else
                device->release_out(ep);
            return "ok";
        }
        if (verb == "clear") {
            want(1);
            bed_.clear_traffic(id_arg(0));
            return "ok";
        }
        throw std::invalid_argument("unknown command: " + verb);
    }

  private:
    testbed bed_;
    std::mutex mu_;                         // serializes plug's choice of a location
    std::map<int, device_location> where_;  // guarded by mu_
    std::map<int, std::string> kinds_;      // guarded by mu_
};

// Turns every standard exception of a command into a reply, so a bad line does not end the server
// thread.
std::string handle_line(bench& b, const std::string& line) {
    try {
        return b.command(line);
    } catch (const std::out_of_range&) {
        return "err no such device";
    } catch (const std::exception& e) {
        return std::string("err ") + e.what();
    }
}

// Serves the control socket until stop() is called.
class control_server {
  public:
    // The socket is bound and listening before the constructor returns, so a command started
    // afterwards can connect at once, even if the thread has not run yet. The thread is started
    // last because run() uses both the socket and the pipe.
    control_server(bench& b, std::string path) : bench_(b), path_(std::move(path)) {
        // Close-on-exec here, on the pipe and on accepted connections keeps these descriptors out
        // of COMMAND, which is executed from this process while they are open.
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Using >= leaves room for the terminating zero that strcpy writes.
        if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("control socket path too long");
        std::strcpy(addr.sun_path, path_.c_str());
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(listen_fd_, 8) < 0)
            throw std::runtime_error("control socket " + path_ + ": " + std::strerror(errno));
        if (::pipe2(wake_, O_CLOEXEC) < 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        thread_ = std::thread([this] { run(); });
    }
    // stop() comes first because the thread uses the descriptors and clients_; once it has been
    // joined this thread may touch them. Removing the socket file is also what lets run() delete
    // the directory afterwards.
    ~control_server() {
        stop();
        for (auto& c : clients_) ::close(c.fd);
        ::close(listen_fd_);
        ::close(wake_[0]);
        ::close(wake_[1]);
        ::unlink(path_.c_str());
    }
    // Writes a byte to the pipe, which ends the poll that otherwise waits without a timeout, then
    // joins. After the join the thread is no longer joinable, so a second call, such as the
    // destructor's after an explicit stop(), does nothing.
    void stop() {
        if (!thread_.joinable()) return;
        const char c = 'x';
        [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
        thread_.join();
    }

  private:
    struct client {
        int fd;
        // Bytes received after the last newline, kept until the rest of the line arrives.
        std::string pending;
    };

    // One thread polls and serves all connections, so their commands run one after another and
    // never overlap.
    void run() {
        for (;;) {
            // Rebuilt each round because clients come and go. Slot 0 is the wake pipe, slot 1 the
            // listening socket, and clients start at 2, which the loop below depends on.
            std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
            for (auto& c : clients_) fds.push_back({c.fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents) return;
            if (fds[1].revents & POLLIN) {
                // A new client is not in fds yet and is first polled in the next round. Accepting
                // before the loop closes anything also means its descriptor cannot be a number
                // just freed in this round and still listed in fds.
                const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) clients_.push_back({fd, {}});
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                // Any event counts, not just POLLIN: on a hang-up or an error serve() calls read,
                // sees that the connection has ended and returns false.
                if (!fds[i].revents) continue;
                // Looked up by descriptor and not by position, because an erase earlier in this
                // loop shifts the elements that follow.
                auto it =
                    std::find_if(clients_.begin(), clients_.end(), [&](const client& c) { return c.fd == fds[i].fd; });
                if (it == clients_.end()) continue;
                if (!serve(*it)) {
                    ::close(it->fd);
                    clients_.erase(it);
                }
            }
        }
    }

    // false when the client is gone.
    bool serve(client& c) {
        char buf[4096];
        const ssize_t n = ::read(c.fd, buf, sizeof buf);
        if (n <= 0) return false;
        c.pending.append(buf, static_cast<size_t>(n));
        // A read may end in the middle of a line or hold several. "dev" followed by "ices\nclear
        // 0\n" gives two commands and two replies, in that order. An unfinished line is dropped
        // when the client closes.
        for (size_t nl; (nl = c.pending.find('\n')) != std::string::npos;) {
            std::string line = c.pending.substr(0, nl);
            c.pending.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // Blank lines get no reply, so a client that counts answers must not count them.
            if (line.find_first_not_of(" \t") == std::string::npos) continue;
            const std::string reply = handle_line(bench_, line) + "\n";
            size_t sent = 0;
            while (sent < reply.size()) {
                // send may take only part of a long reply, such as a traffic dump, hence the loop.
                // MSG_NOSIGNAL turns a vanished reader into an error return; a SIGPIPE would by
                // default end the whole emulator.
                const ssize_t w = ::send(c.fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) return false;
                sent += static_cast<size_t>(w);
            }
        }
        return true;
    }

    // Not owned, and used by the thread until stop(), so the bench must outlive the server. run()
    // ensures this by declaring the bench first.
    bench& bench_;
    const std::string path_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::vector<client> clients_;  // server thread only
    std::thread thread_;
};

// Shared with the signal handler, hence the type. 0 means there is no command to forward to.
volatile sig_atomic_t child_pid = 0;

void forward_signal(int sig) {
    // The test matters because kill with pid 0 would signal the caller's whole process group.
    if (child_pid > 0) ::kill(child_pid, sig);
}

// Parses the options, plugs the devices, opens the control socket, then starts the command and
// waits for it. Option errors return 2 and failures of the set-up return 1 or throw to main.
int run(int argc, char** argv) {
    std::vector<std::string> specs;
    std::optional<unsigned long> usbfs_mb;  // --usbfs-memory-mb=N (0: off; default the kernel's 16)
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        // The separator is required, since any other word that is not an option is refused as
        // unknown. After the loop i is the index of COMMAND, or argc when nothing follows.
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "-h" || a == "--help") {
            std::cout << usage_text();
            return 0;
        }
        if (a == "-V" || a == "--version") {
            std::cout << "fifolynx-emulate " FIFOLYNX_VERSION "\n";
            return 0;
        }
        if (a == "--device" || a == "-d") {
            if (i + 1 >= argc) {
                std::cerr << "fifolynx-emulate: --device needs a value\n" << short_usage;
                return 2;
            }
            specs.emplace_back(argv[++i]);
        } else if (a.rfind("--device=", 0) == 0) {
            specs.push_back(a.substr(9));
        } else if (a.rfind("--usbfs-memory-mb=", 0) == 0) {
            try {
                usbfs_mb = parse_number("usbfs memory", a.substr(18), 1ul << 20);
            } catch (const std::exception& e) {
                std::cerr << "fifolynx-emulate: " << e.what() << "\n";
                return 2;
            }
        } else {
            std::cerr << "fifolynx-emulate: unknown option " << a << "\n" << short_usage;
            return 2;
        }
    }
    if (i >= argc) {
        std::cerr << "fifolynx-emulate: no command given\n" << short_usage;
        return 2;
    }
    if (specs.empty()) specs.emplace_back("ft601");

    // A writable array, because mkdtemp replaces the X characters in place. It creates the
    // directory with mode 0700, so the control socket inside is reachable only for this user.
    char dir_template[] = "/tmp/fifolynx-emu.XXXXXX";
    if (!::mkdtemp(dir_template)) {
        std::perror("fifolynx-emulate: mkdtemp");
        return 1;
    }
    const std::string dir = dir_template;
    const std::string socket_path = dir + "/control";
    int status = 0;
    {
        // The enclosing block sets the order of the clean-up: the server goes first, then the
        // bench, and rmdir runs only after that, when the socket file is gone and the directory
        // can be empty.
        bench b;  // sets UMOCKDEV_DIR in this process's environment
        if (usbfs_mb) b.set_usbfs_memory_mb(*usbfs_mb);
        for (const auto& s : specs) {
            try {
                b.plug(s);
            } catch (const std::exception& e) {
                std::cerr << "fifolynx-emulate: --device " << s << ": " << e.what() << "\n";
                ::rmdir(dir.c_str());
                return 2;
            }
        }
        control_server server(b, socket_path);

        // Forked only after the devices are plugged and the socket listens, so the command finds
        // both from its first instruction. It also inherits the environment the bench has set.
        const pid_t pid = ::fork();
        if (pid < 0) {
            std::perror("fifolynx-emulate: fork");
            return 1;
        }
        if (pid == 0) {
            ::setenv("FIFOLYNX_EMU_CONTROL", socket_path.c_str(), 1);
            ::execvp(argv[i], argv + i);
            // Reached only when execvp failed. _exit ends the child without the parent's exit
            // handlers and without flushing copies of its output buffers; 127 is the shell's code
            // for a command that cannot be run.
            std::fprintf(stderr, "fifolynx-emulate: %s: %s\n", argv[i], std::strerror(errno));
            ::_exit(127);
        }
        // Set before the handlers are installed, so that the first signal they catch already has a
        // target.
        child_pid = pid;
        struct sigaction act {};
        act.sa_handler = forward_signal;
        ::sigemptyset(&act.sa_mask);
        // This process stays alive on these signals and passes them on. It has to keep answering
        // the command's USB requests while that shuts down, and it needs its exit status.
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(sig, &act, nullptr);

        while (::waitpid(pid, &status, 0) < 0) {
            // The handlers are installed without SA_RESTART, so a forwarded signal can interrupt
            // waitpid with EINTR; the wait then simply goes on.
            if (errno != EINTR) {
                std::perror("fifolynx-emulate: waitpid");
                // Written in the form waitpid uses, with the exit code in the second byte, so that
                // the code at the end reads it as exit status 1.
                status = 1 << 8;
                break;
            }
        }
        // The child has been reaped and its pid may be given to another process, so later signals
        // must not be forwarded to it.
        child_pid = 0;
        server.stop();
    }
    ::rmdir(dir.c_str());
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // The convention of shells: a command killed by SIGTERM (15) gives 143.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

}  // namespace

// umockdev builds the events of its devices from what udev reads in /sys,
// so the testbed's own process must run under the preload too.  Without it,
// this program starts itself again with it (as umockdev-wrapper would); the
// command inherits the preload.  A sanitizer runtime then no longer comes
// first in the library list, so ASan's check of that is turned off.
void ensure_preload(char** argv) {
    const char* old = std::getenv("LD_PRELOAD");
    // This also ends the restart: the second start finds the name in LD_PRELOAD and returns. The
    // name is matched without its version suffix, so an entry with a full path or set by a wrapper
    // counts as well.
    if (old && std::strstr(old, "libumockdev-preload.so")) return;
    std::string preload = "libumockdev-preload.so.0";
    // Existing entries are kept and stay in front, so "libfoo.so" becomes
    // "libfoo.so:libumockdev-preload.so.0".
    if (old && *old) preload = std::string(old) + ":" + preload;
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    // A value the user has set for this option is left alone. Otherwise it is appended with a
    // colon, the separator of ASAN_OPTIONS, and the other options survive.
    if (asan.find("verify_asan_link_order") == std::string::npos) {
        asan += asan.empty() ? "verify_asan_link_order=0" : ":verify_asan_link_order=0";
        ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
    }
    ::execv("/proc/self/exe", argv);
    // Reached only when execv failed, as a successful call does not return. The link
    // /proc/self/exe names the running binary whatever argv[0] or the current directory is.
    std::fprintf(stderr, "fifolynx-emulate: cannot restart under the umockdev preload: %s\n", std::strerror(errno));
    std::exit(1);
}

int main(int argc, char** argv) {
    // Comes before everything else because it may replace the process, and nothing has been
    // created yet that would need cleaning up.
    ensure_preload(argv);
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        // Catches what run() does not handle itself, such as a failure to create the testbed or
        // the control socket. By then the stack has been unwound and the bench and server
        // destroyed.
        std::cerr << "fifolynx-emulate: " << e.what() << "\n";
        return 1;
    }
}
