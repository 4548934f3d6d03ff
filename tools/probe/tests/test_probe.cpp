// fifolynx-probe against emulated chips.  This program runs as the command of
// fifolynx-emulate (see ../CMakeLists.txt for the devices it is given); the
// probe, the first argument, runs as a child of it with the umockdev preload
// inherited, and the control socket plugs more devices where a test needs
// them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testing/run_program.hpp"

namespace {

// Empty until main fills it from the command line, so run works only once the tests are running.
// The case tables below are built before main and therefore hold arguments only.
std::string probe_path;

using fifolynx::tool_test::outcome;

// Runs the probe with these arguments, after the words of prefix (a program
// that runs the probe) when there are any.
outcome run(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
    // The words of prefix come first, so the prefix program is what gets started and it receives
    // the probe's path as its own argument: setpriv, its options, then the probe, then args.
    std::vector<std::string> argv(prefix);
    argv.push_back(probe_path);
    argv.insert(argv.end(), args.begin(), args.end());
    return fifolynx::tool_test::run_program(std::move(argv));
}

// Sends one command line to the emulator over a fresh connection and returns the one-line reply
// without its newline. A failed connect or a short write gives an empty string, which no caller
// takes for an "ok", so the failure shows up in the check that follows.
std::string control(const std::string& command) {
    const char* path = std::getenv("FIFOLYNX_EMU_CONTROL");
    if (!path) return "no control socket";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying at most one byte less than the array leaves the last zero of addr{} in place, so the
    // path stays terminated whatever its length.
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string line = command + "\n";
        // The reply is read one byte at a time up to the newline or the end of the connection.
        // There is no time-out: an emulator that neither answers nor closes would hang the test
        // here.
        if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()))
            for (char c; ::read(fd, &c, 1) == 1 && c != '\n';) reply.push_back(c);
    }
    ::close(fd);
    return reply;
}

// A plain substring search, so case, spacing and column padding all count, while the order of
// several parts in the output does not.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The devices of the command line (tools/probe/CMakeLists.txt), in order:
// 0x0102 an FT601 that loops data back, 0x0103 an FT600 with one OUT-only
// channel and notifications on, 0x0104 an FT603 that loops back, 0x0105 an
// FT601 that does not and announces nothing, 0x0106 a mouse.

TEST(ProbeList, ShowsEveryChipWithItsNodeAndNothingElse) {
    const outcome r = run({"list"});
    // The zero also says that each listed chip could be opened: one without access turns the
    // status of list into 3, as the permission tests show.
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* part : {"0x0102", "LOOP-1", "Lynx SuperSpeed-FIFO Bridge", "0x0103", "OUTONLY", "0x0104", "FT603",
                             "Lynx FT603 SuperSpeed Bridge", "0x0105", "/dev/bus/usb/001/002", "super"})
        EXPECT_TRUE(has(r.out, part)) << part << "\n" << r.out;
    // A location is the bus in the high byte and the address in the low one, so 0x0106 is bus 1,
    // address 6.
    EXPECT_FALSE(has(r.out, "0x0106")) << "the mouse is no FT60x chip\n" << r.out;
    // VID:PID as lsusb shows it, in its own column after the type.
    EXPECT_TRUE(has(r.out, "LOCATION TYPE        ID        SPEED")) << r.out;
    // For product id 601e list prints the pair FT600/FT601, while info names the same chip FT600.
    // The whole row is matched, so a changed column width breaks this too.
    EXPECT_TRUE(has(r.out, "0x0103   FT600/FT601 0403:601e super")) << r.out;
    EXPECT_TRUE(has(r.out, "0x0104   FT603       0403:6030 super")) << r.out;
    EXPECT_FALSE(has(r.out, "NO ACCESS")) << r.out;
}

// Checks the frame of the JSON, then fragments of its records. The fragments span several fields,
// which pins the order of the fields as well as their values.
TEST(ProbeList, JsonHasOneRecordPerChip) {
    const outcome r = run({"--json", "list"});
    ASSERT_EQ(r.status, 0) << r.err;
    // rfind with position 0 can match only at the start of the text, so this reads as "starts
    // with".
    EXPECT_EQ(r.out.rfind("{\"devices\":[{", 0), 0u) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 3), "]}\n");
    EXPECT_TRUE(has(r.out, "{\"location\":\"0x0102\",\"bus\":1,\"address\":2,")) << r.out;
    EXPECT_TRUE(has(r.out, "\"serial\":\"LOOP-1\"")) << r.out;
    EXPECT_TRUE(has(r.out, "\"vid\":\"0x0403\",\"pid\":\"0x601f\",\"id\":\"0403:601f\",\"serial\":\"LOOP-1\""))
        << r.out;
    EXPECT_TRUE(has(r.out, "\"node\":\"/dev/bus/usb/001/003\",\"node_exists\":true,\"accessible\":true")) << r.out;
    size_t records = 0;
    // Stepping one past each hit keeps find from returning the same one again.
    for (size_t at = 0; (at = r.out.find("\"location\":", at)) != std::string::npos; ++at) ++records;
    // Five devices on the command line less the mouse. The count holds only while no test's own
    // chip is plugged in, which is one reason why the tests that plug one end by unplugging it.
    EXPECT_EQ(records, 4u);
}

// One run of info and what it must print. The run has to end with status 0; failing runs of info
// belong in usage_cases.
struct info_case {
    // Becomes the last part of the test's name, so it must be unique in its table and made of
    // letters and digits.
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> lines;  // each must appear in the output
};

// The notification line follows from optional_features, where bits 2-5 stand for channels 0-3.
// 0x0016 has bits 1, 2 and 4 set, which gives 0:on 1:off 2:on 3:off; 0x0002 has only bit 1, so all
// four are off. The OUT-only chip shows that java_receive needs an IN channel besides the bits.
// Its location is written 1:3, the BUS:ADDR form of 0x0103.
const info_case info_cases[] = {
    {"Ft601",
     {"info", "0x0102"},
     {"type:                        FT601", "firmware_version:            0x0110",
      "fifo_mode:                   600 (1)", "channels:                    4",
      "cancel_session_on_underrun:  off (bit 1 set)", "notification_messages:       0:on 1:on 2:on 3:on",
      "java_receive:                yes: notification messages are on for every IN channel"}},
    {"Ft601NotifyingNothing",
     {"info", "0x0105"},
     {"optional_features:           0x0002", "notification_messages:       0:off 1:off 2:off 3:off",
      "java_receive:                no: notification messages are off on every IN channel, so the Java class "
      "receives nothing; set bits 2-5 of optional_features"}},

    {"Ft600OutOnly",
     {"info", "1:3"},
     {"type:                        FT600", "firmware_version:            0x010f",
      "fifo_mode:                   245 (0)", "channel_config:              1 channel, OUT only (3)",
      "channels:                    1", "optional_features:           0x0016",
      "notification_messages:       0:on 1:off 2:on 3:off",
      "java_receive:                no: the chip has no IN channel in this channel configuration"}},
    {"Ft603",
     {"info", "0x0104"},
     {"type:                        FT603", "firmware_version:            4.5.6", "in_channels:                 0 1",
      "out_channels:                0 2 3"}},
    {"Ft601Json",
     {"--json", "info", "0x0102"},
     {"{\"location\":\"0x0102\",\"type\":\"FT601\",\"serial\":\"LOOP-1\",", "\"firmware_version\":\"0x0110\"",
      "\"fifo_mode\":1,\"channel_config\":0,\"channels\":4,",
      "\"notification_messages\":[true,true,true,true],\"java_receive\":true}"}},
    {"Ft603Json",
     {"--json", "info", "0x0104"},
     {"\"type\":\"FT603\"", "\"firmware_version\":\"4.5.6\"", "\"in_channels\":[true,true,false,false]"}},
};

// Carries only the parameter. The TEST(ProbeInfo, ...) cases share the name but not this class:
// GoogleTest runs them as suite ProbeInfo and the cases of the table as Probe/ProbeInfo.
class ProbeInfo : public testing::TestWithParam<info_case> {};

TEST_P(ProbeInfo, ShowsWhatTheLibraryReadFromTheChip) {
    const outcome r = run(GetParam().args);
    // Stops here on a failed run, so the probe's own error is reported instead of one failure for
    // each missing line.
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& line : GetParam().lines) EXPECT_TRUE(has(r.out, line)) << line << "\n" << r.out;
}

// The generator puts the case's name where GoogleTest would put an index, so a case can be picked
// by a filter that ends in, say, /Ft603Json.
INSTANTIATE_TEST_SUITE_P(Probe, ProbeInfo, testing::ValuesIn(info_cases),
                         [](const testing::TestParamInfo<info_case>& info) { return std::string(info.param.name); });

TEST(ProbeInfo, VerboseShowsTheLibrarysLog) {
    const outcome r = run({"-v", "info", "0x0102"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The log writes the version without padding and after an equals sign, unlike the 0x0110 of
    // info's own output, so this text can only come from the log.
    EXPECT_TRUE(has(r.err, "firmware_version=0x110")) << r.err;
    EXPECT_TRUE(has(r.err, "channel_count=4")) << r.err;
    // A second run without the option proves that -v is what brings the log, not a default.
    EXPECT_FALSE(has(run({"info", "0x0102"}).err, "firmware_version=")) << "the log is off without -v";
}

// One run of loopback or rate. Status 4 stands for a transfer that was tried and failed; wrong
// arguments and absent chips are in usage_cases.
struct transfer_case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out;  // parts of stdout
};

// The pipes follow from chip and channel: an FT600 or FT601 writes to 0x02 plus the channel and
// reads from 0x82 plus the channel, so channel 1 gives 0x03 and 0x83; an FT603 starts at 0x01 and
// 0x81. Status 6 comes back for a pipe the chip does not have, 19 when the pipe exists but no data
// arrives. Suffixes are powers of 1024: 96K is 98304 bytes. A length of 300001 is four pieces of
// 65536 and a rest of 37857.
const transfer_case transfer_cases[] = {
    {"LoopbackFt601",
     {"loopback", "0x0102", "--bytes", "300001"},
     0,
     {"loopback: OK: 300001 bytes written to pipe 0x02, read from 0x82 and compared"}},
    {"LoopbackSecondChannel",
     {"loopback", "0x0102", "--bytes", "1000", "--channel", "1"},
     0,
     {"loopback: OK: 1000 bytes written to pipe 0x03, read from 0x83 and compared"}},
    {"LoopbackFt603",
     {"loopback", "0x0104", "--bytes", "70000"},
     0,
     {"loopback: OK: 70000 bytes written to pipe 0x01, read from 0x81 and compared"}},
    {"RateFt603",
     {"rate", "0x0104", "--bytes", "200000"},
     0,
     {"write: ", " MB/s (200000 bytes to pipe 0x01 in ", "read:  ", " MB/s (200000 bytes from pipe 0x81 in "}},
    {"NoInPipe",
     {"loopback", "0x0103", "--bytes", "100"},
     4,
     {"loopback: FAILED: read from pipe 0x82 failed with status 6 after 0 bytes"}},
    {"NothingComesBack",
     {"loopback", "0x0105", "--bytes", "100"},
     4,
     {"loopback: FAILED: read from pipe 0x82 failed with status 19 after 0 bytes"}},
    {"ChannelOutsideTheChip",
     {"loopback", "0x0103", "--channel", "2", "--bytes", "100"},
     4,
     {"loopback: FAILED: write to pipe 0x04 failed with status 6 after 0 bytes"}},
    {"RateBytesInKiB", {"rate", "0x0102", "--bytes", "96K"}, 0, {"(98304 bytes to pipe 0x02 in "}},
    // Asynchronous transfers in flight, a length that is no whole number of pieces.
    {"RateQueued",
     {"rate", "0x0102", "--bytes", "300001", "--queue", "4"},
     0,
     {"queue: 4 transfers of 65536 bytes in flight on each pipe", " MB/s (300001 bytes to pipe 0x02 in ",
      " MB/s (300001 bytes from pipe 0x82 in "}},
    {"RateQueuedFt603",
     {"rate", "0x0104", "--bytes", "200000", "--queue", "3"},
     0,
     {"(200000 bytes to pipe 0x01 in ", "(200000 bytes from pipe 0x81 in "}},
    {"RateStreamed",
     {"rate", "0x0102", "--bytes", "200000", "--stream"},
     0,
     {"stream: on for pipes 0x02 and 0x82 (streaming size 65536)", "(200000 bytes from pipe 0x82 in "}},
    {"RateQueuedAndStreamed",
     {"rate", "0x0102", "--bytes", "1M", "--stream", "--queue", "8", "--channel", "1"},
     0,
     {"queue: 8 transfers", "stream: on for pipes 0x03 and 0x83", "(1048576 bytes from pipe 0x83 in "}},
    {"StreamOnFt603",
     {"rate", "0x0104", "--stream", "--bytes", "100"},
     4,
     {"rate: FAILED: the streaming mode could not be turned on (status 17: this chip does not support it)"}},
    {"QueuedNoInPipe",
     {"rate", "0x0103", "--queue", "2", "--bytes", "100"},
     4,
     {"rate: FAILED: read from pipe 0x82 failed with status 6 after 0 bytes"}},
    // Nothing completes: the queued transfers are cancelled after the time-out.
    {"QueuedNothingComesBack",
     {"rate", "0x0105", "--queue", "2", "--bytes", "100000"},
     4,
     {"rate: FAILED: read from pipe 0x82 failed with status 19 after 0 bytes"}},
};

class ProbeTransfer : public testing::TestWithParam<transfer_case> {};

// The verdict is looked for in stdout even when it is FAILED; only usage and access errors are
// expected on stderr.
TEST_P(ProbeTransfer, GivesAVerdictAndTheMatchingExitCode) {
    const outcome r = run(GetParam().args);
    // Not an ASSERT, so a wrong status still lets the text be compared, and both show up in one
    // report.
    EXPECT_EQ(r.status, GetParam().status) << r.out << r.err;
    for (const auto& part : GetParam().out) EXPECT_TRUE(has(r.out, part)) << part << "\n" << r.out;
}

INSTANTIATE_TEST_SUITE_P(Probe, ProbeTransfer, testing::ValuesIn(transfer_cases),
                         [](const testing::TestParamInfo<transfer_case>& info) {
                             return std::string(info.param.name);
                         });

// The rate's progress comes once a second: a run of a few seconds shows it.
TEST(ProbeTransfer, RateShowsItsProgressOnLongRuns) {
    // 64M is 67108864 bytes, the total that the progress line has to name.
    const outcome r = run({"rate", "0x0102", "--bytes", "64M", "--queue", "2"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const size_t at = r.out.find("bytes from pipe 0x82 in ");
    ASSERT_NE(at, std::string::npos) << r.out;
    // The number of seconds stands right after the searched words; strtod reads it and stops at
    // the first character that is no part of a number.
    const double seconds = std::strtod(r.out.c_str() + at + std::strlen("bytes from pipe 0x82 in "), nullptr);
    // Half a second of margin over the one-second interval. A fast machine skips the test here
    // instead of failing it.
    if (seconds < 1.5) GTEST_SKIP() << "the run took " << seconds << " s, too short for a progress line";
    EXPECT_TRUE(has(r.err, " of 67108864 bytes written and read back (")) << r.err;
    EXPECT_TRUE(has(r.err, "MB/s\n")) << r.err;
}

// Loopback reports by amount and not by time: 262144 bytes are four pieces of 65536, and the lines
// after the first and the last piece must be there however short the run is.
TEST(ProbeTransfer, LoopbackShowsItsProgress) {
    const outcome r = run({"loopback", "0x0102", "--bytes", "262144"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "65536 of 262144 bytes written and read back")) << r.err;
    EXPECT_TRUE(has(r.err, "262144 of 262144 bytes written and read back")) << r.err;
}

// One run that ends before any transfer: status 1 when the arguments are refused, 2 when they are
// fine but no FT60x chip is at the location.
struct usage_case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* message;  // part of stderr
};

// Some rows prove an order or a base by their numbers. 65G is tried on 0x0909, where no chip is,
// and still gives status 1, so the limit is checked before the device is looked up. 0265 read as
// decimal is 265, that is 256 + 9 or 0x0109; read as octal it would be 0x00b5. 99999999999999999G
// does not fit in 64 bits once multiplied, so it counts as a bad value and not as one above the
// limit.
const usage_case usage_cases[] = {
    {"NoCommand", {}, 1, "no command given"},
    {"UnknownCommand", {"lsit"}, 1, "unknown command lsit"},
    {"UnknownOption", {"--jsn", "list"}, 1, "unknown option --jsn"},
    {"InfoWithoutLocation", {"info"}, 1, "info needs one location"},
    {"BadLocation", {"info", "bus1"}, 1, "bad location bus1"},
    {"BadByteCount", {"loopback", "0x0102", "--bytes", "lots"}, 1, "bad value for --bytes: lots"},
    {"ZeroBytes", {"loopback", "0x0102", "--bytes", "0"}, 1, "--bytes must be at least 1"},
    {"BadChannel", {"loopback", "0x0102", "--channel", "4"}, 1, "bad value for --channel: 4"},
    {"JsonForLoopback", {"--json", "loopback", "0x0102"}, 1, "--json is for list and info"},
    // The bound on --bytes, refused before any device is touched.
    {"BytesAboveTheLimit",
     {"rate", "0x0102", "--bytes", "99999999999999"},
     1,
     "--bytes 99999999999999 is more than the limit of 68719476736 bytes (64G)"},
    {"BytesAboveTheLimitInGiB", {"rate", "0x0909", "--bytes", "65G"}, 1, "--bytes 65G is more than the limit"},
    {"BytesOverflowingTheSuffix", {"rate", "0x0102", "--bytes", "99999999999999999G"}, 1, "bad value for --bytes"},
    {"BadSuffix", {"rate", "0x0102", "--bytes", "10T"}, 1, "bad value for --bytes: 10T"},
    {"QueueZero", {"rate", "0x0102", "--queue", "0"}, 1, "bad value for --queue: 0 (1-32)"},
    {"QueueTooDeep", {"rate", "0x0102", "--queue", "33"}, 1, "bad value for --queue: 33 (1-32)"},
    {"QueueForLoopback", {"loopback", "0x0102", "--queue", "2"}, 1, "--queue and --stream are for rate"},
    {"StreamForInfo", {"info", "0x0102", "--stream"}, 1, "--queue and --stream are for rate"},
    {"NoSuchDevice", {"info", "0x0909"}, 2, "no FT60x chip at location 0x0909"},
    // BUS:ADDR and plain numbers are decimal, whatever their leading zeros.
    {"DecimalBusAddress", {"info", "001:009"}, 2, "no FT60x chip at location 0x0109"},
    {"DecimalLocation", {"info", "0265"}, 2, "no FT60x chip at location 0x0109"},
    {"MouseIsNoChip", {"info", "0x0106"}, 2, "no FT60x chip at location 0x0106"},
};

class ProbeUsage : public testing::TestWithParam<usage_case> {};

// The name of the option or value at fault is part of most messages, so a refusal for some other
// reason does not pass.
TEST_P(ProbeUsage, ExitsWithTheDocumentedCode) {
    const outcome r = run(GetParam().args);
    EXPECT_EQ(r.status, GetParam().status);
    EXPECT_TRUE(has(r.err, GetParam().message)) << r.err;
    // Stdout stays empty on errors, so a caller that reads it never takes an error text for a
    // result.
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Probe, ProbeUsage, testing::ValuesIn(usage_cases),
                         [](const testing::TestParamInfo<usage_case>& info) { return std::string(info.param.name); });

// Help that was asked for is a success and goes to stdout, unlike the "no command given" error.
// The parts pin the limit of --bytes and the exit codes, so changing either in the program means
// changing its help and this list.
TEST(ProbeUsage, HelpDocumentsTheCommandsAndExitCodes) {
    const outcome r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* part : {"list", "info LOC", "loopback LOC [--bytes N]", "rate LOC", "[--queue Q]", "[--stream]",
                             "default: one synchronous transfer at a time", "default: off", "at most 68719476736 (64G)",
                             "-v", "--json", "0 ok; 1 usage; 2 no such device; 3", "60-fifolynx.rules"})
        EXPECT_TRUE(has(r.out, part)) << part;
}

// A 0600 node of root's, as a board has without the udev rule.  Root opens
// any node, so the probe runs as an unprivileged user.
TEST(ProbePermission, NamesTheNodeAndTheUdevRule) {
    // Without --clear-groups the process would keep the supplementary groups of the user who runs
    // the tests, and one of them might open the node.
    const std::vector<std::string> as_nobody{"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    // A trial run before anything is plugged: it fails when setpriv is missing, when the user may
    // not be changed, or when nobody cannot execute the probe. Skipping at this point leaves no
    // extra chip behind.
    const outcome can_run = run({"--version"}, as_nobody);
    if (can_run.status != 0)
        GTEST_SKIP() << "cannot run the probe as user nobody with setpriv (" << can_run.err
                     << "); the permission case needs an unprivileged user";
    const std::string plugged = control("plug ft601,bus=5,addr=9,mode=0600,owner=root,group=root");
    // The reply is "ok", the emulator's id for the chip and its location. The ids of the command
    // line's devices are 0 to 4, so 5 is the next one; the unplug at the end relies on the same
    // number.
    ASSERT_EQ(plugged, "ok 5 0x0509");

    const outcome list = run({"list"}, as_nobody);
    // Status 3 does not cut the list short: the chip still has its row, with the type and the
    // node's mode and owner.
    EXPECT_EQ(list.status, 3) << list.out << list.err;
    EXPECT_TRUE(has(list.out, "0x0509   FT601")) << list.out;
    EXPECT_TRUE(has(list.out, "/dev/bus/usb/005/009 crw------- (0600) root:root NO ACCESS")) << list.out;
    // The advice goes to stderr, which keeps the table on stdout, and the JSON below, free of it.
    EXPECT_TRUE(has(list.err, "60-fifolynx.rules")) << list.err;

    const outcome json = run({"--json", "list"}, as_nobody);
    EXPECT_EQ(json.status, 3);
    EXPECT_TRUE(has(json.out,
                    "\"node\":\"/dev/bus/usb/005/009\",\"node_exists\":true,\"accessible\":false,"
                    "\"mode\":\"0600\",\"owner\":\"root\",\"group\":\"root\"}"))
        << json.out;

    // Both commands must open the chip, so both have to stop at the node with the same message and
    // print nothing on stdout.
    for (const char* command : {"info", "loopback"}) {
        const outcome r = run({command, "0x0509"}, as_nobody);
        EXPECT_EQ(r.status, 3) << command << "\n" << r.err;
        EXPECT_TRUE(has(r.err, "/dev/bus/usb/005/009: permission denied for this user")) << r.err;
        EXPECT_TRUE(has(r.err, "crw------- (0600) root:root")) << r.err;
        EXPECT_TRUE(has(r.err, "<prefix>/lib/udev/rules.d/60-fifolynx.rules")) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // The same chip opens for root: it was the node's mode.
    const outcome root = run({"info", "0x0509"});
    // Run without the prefix, as the user of the test program.
    EXPECT_EQ(root.status, 0) << root.err;
    EXPECT_EQ(control("unplug 5"), "ok");
}

// A 0660 node of group plugdev, as the udev rule makes it for sessions without
// a seat: a user outside the group is told to join it; a member opens it.
TEST(ProbePermission, NamesTheGroupTheUserIsNotIn) {
    const std::vector<std::string> as_nobody{"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    // Differs from as_nobody only in the supplementary group, so a different result can come only
    // from membership in plugdev.
    const std::vector<std::string> as_member{"setpriv", "--reuid=nobody", "--regid=nogroup", "--groups=plugdev"};
    // Tried with the group this time, so a system that has no group plugdev skips the test as
    // well.
    const outcome can_run = run({"--version"}, as_member);
    if (can_run.status != 0)
        GTEST_SKIP() << "cannot run the probe as user nobody in group plugdev with setpriv (" << can_run.err << ")";
    const std::string plugged = control("plug ft601,bus=6,addr=9,mode=0660,owner=root,group=plugdev");
    ASSERT_EQ(plugged.rfind("ok ", 0), 0u) << plugged;
    // Takes the word between the first two spaces: in "ok 5 0x0509" the second space is at index
    // 4, so this is substr(3, 1), "5". Reading the id keeps the test independent of how many chips
    // were plugged before.
    const std::string id = plugged.substr(3, plugged.find(' ', 3) - 3);

    const std::string advice = "The node's group plugdev may use it, and user nobody is not in that group";
    const outcome list = run({"list"}, as_nobody);
    EXPECT_EQ(list.status, 3) << list.out << list.err;
    EXPECT_TRUE(has(list.out, "/dev/bus/usb/006/009 crw-rw---- (0660) root:plugdev NO ACCESS")) << list.out;
    EXPECT_TRUE(has(list.err, advice)) << list.err;
    // $USER is expected as it stands, for the reader's shell to fill in; the probe does not put
    // the name there.
    EXPECT_TRUE(has(list.err, "    sudo usermod -aG plugdev $USER\n")) << list.err;
    EXPECT_TRUE(has(list.err, "log out and in again")) << list.err;

    const outcome info = run({"info", "0x0609"}, as_nobody);
    EXPECT_EQ(info.status, 3) << info.err;
    EXPECT_TRUE(has(info.err, "/dev/bus/usb/006/009: permission denied for this user")) << info.err;
    EXPECT_TRUE(has(info.err, "sudo usermod -aG plugdev $USER")) << info.err;

    // In the group, the same user opens it.
    const outcome member = run({"info", "0x0609"}, as_member);
    EXPECT_EQ(member.status, 0) << member.err;
    EXPECT_EQ(control("unplug " + id), "ok");
}

// These plug chips of their own, after the permission case (which expects
// the id of the first chip plugged).
// The session commands the host wrote to a chip since the last look, as
// (pipe, code) pairs: 20-byte records, the pipe in byte 4, the code in byte 5.
std::vector<std::pair<unsigned, unsigned>> session_commands(const std::string& id) {
    const std::string reply = control("traffic " + id + " 0x01");
    control("clear " + id);
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros need a function that returns void.
    EXPECT_EQ(reply.rfind("ok", 0), 0u) << reply;
    // The hex digits start after "ok "; a reply without any records is too short for substr and
    // gives an empty list.
    const std::string hex = reply.size() > 3 ? reply.substr(3) : "";
    EXPECT_EQ(hex.size() % 40, 0u) << hex;
    std::vector<std::pair<unsigned, unsigned>> commands;
    // A record of 20 bytes is 40 hex digits, so byte 4 is at digits 8 and 9 and byte 5 at digits
    // 10 and 11. The bound leaves out an incomplete record at the end.
    for (size_t at = 0; at + 40 <= hex.size(); at += 40)
        commands.emplace_back(std::stoul(hex.substr(at + 8, 2), nullptr, 16),
                              std::stoul(hex.substr(at + 10, 2), nullptr, 16));
    return commands;
}

// A chip with two channels that announces on channels 1 and 2 only: Java
// receives on channel 1, not on 0 (channel 2 is not in its layout).
TEST(ProbeInfo, SaysOnWhichChannelsJavaCanReceive) {
    // channels=1 selects a layout and is no count: the chip then reports two channels. Bits 1 and
    // 2 of notify=0x6 turn on channels 1 and 2.
    const std::string plugged = control("plug ft601,channels=1,notify=0x6,bus=7,addr=5");
    ASSERT_EQ(plugged.rfind("ok ", 0), 0u) << plugged;
    const std::string id = plugged.substr(3, plugged.find(' ', 3) - 3);
    const outcome text = run({"info", "0x0705"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_TRUE(has(text.out,
                    "java_receive:                only on channel 1: notification messages are off on channel 0, "
                    "which the Java class does not receive\n"))
        << text.out;
    const outcome json = run({"--json", "info", "0x0705"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_TRUE(has(json.out, "\"channels\":2,")) << json.out;
    // The array shows all four bits, even that of channel 2, which this layout lacks. java_receive
    // is true as soon as one IN channel of the layout can notify; only the text output says which
    // one.
    EXPECT_TRUE(has(json.out, "\"notification_messages\":[false,true,true,false],\"java_receive\":true}")) << json.out;
    EXPECT_EQ(control("unplug " + id), "ok");
}

// With the streaming mode on, no start-session command (code 1) precedes a
// transfer; the probe turns the mode on for both pipes (code 2) and off again
// at the end.
TEST(ProbeStream, SendsNoSessionCommandPerTransferAndTurnsTheModeOff) {
    const std::string plugged = control("plug ft601,loopback,bus=6,addr=3");
    ASSERT_EQ(plugged.rfind("ok ", 0), 0u) << plugged;
    const std::string id = plugged.substr(3, plugged.find(' ', 3) - 3);
    using command = std::pair<unsigned, unsigned>;
    auto count = [](const std::vector<command>& list, command c) { return std::count(list.begin(), list.end(), c); };
    // The result is dropped on purpose: the call empties the record, so the counts below belong to
    // the run that follows.
    session_commands(id);

    const outcome plain = run({"rate", "0x0603", "--bytes", "1M", "--queue", "4"});
    ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
    const auto per_transfer = session_commands(id);
    // 1M is 1048576 bytes, or 16 transfers of 65536, each with one start command on its pipe.
    EXPECT_EQ(count(per_transfer, {0x02, 1}), 16);
    EXPECT_EQ(count(per_transfer, {0x82, 1}), 16);

    const outcome streamed = run({"rate", "0x0603", "--bytes", "1M", "--queue", "4", "--stream"});
    ASSERT_EQ(streamed.status, 0) << streamed.out << streamed.err;
    const auto streaming = session_commands(id);
    // The run is the same as the one before except for --stream, so the 32 start commands that are
    // gone are the effect of the mode.
    EXPECT_EQ(count(streaming, {0x02, 1}) + count(streaming, {0x82, 1}), 0);
    EXPECT_EQ(count(streaming, {0x02, 2}), 1);
    EXPECT_EQ(count(streaming, {0x82, 2}), 1);
    // Two commands to turn the mode on and two to turn it off; the check also keeps the indices
    // below inside the vector.
    ASSERT_GE(streaming.size(), 4u);
    // The last two turn the mode off on both pipes.
    const command last[2] = {streaming[streaming.size() - 2], streaming.back()};
    // Code 2 turns the mode on, so a last command with that code would leave a pipe streaming.
    // Code 1 is already ruled out for these pipes by the zero count above.
    for (const command& c : last) EXPECT_NE(c.second, 2u) << c.first;
    // Either pipe may come first, but both must appear: turning one of them off twice would fail.
    EXPECT_TRUE((last[0].first == 0x02 && last[1].first == 0x82) || (last[0].first == 0x82 && last[1].first == 0x02));
    EXPECT_EQ(control("unplug " + id), "ok");
}

// A revision-A FT601 has no streaming mode.
TEST(ProbeStream, IsRefusedByARevisionAChip) {
    const std::string plugged = control("plug ft601,rev=0x105,loopback,bus=6,addr=4");
    ASSERT_EQ(plugged.rfind("ok ", 0), 0u) << plugged;
    const std::string id = plugged.substr(3, plugged.find(' ', 3) - 3);
    const outcome r = run({"rate", "0x0604", "--stream", "--bytes", "1000"});
    // The refusal counts as a failed transfer, with the same status 17 that the FT603 gives in
    // transfer_cases.
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "(status 17: this chip does not support it)")) << r.out;
    // Without the streaming mode the same chip does queued transfers.
    const outcome queued = run({"rate", "0x0604", "--queue", "2", "--bytes", "100000"});
    EXPECT_EQ(queued.status, 0) << queued.out << queued.err;
    EXPECT_EQ(control("unplug " + id), "ok");
}

}  // namespace

int main(int argc, char** argv) {
    // Takes GoogleTest's own flags out of argv, so it has to come before argc is checked and
    // argv[1] is read as the probe's path.
    testing::InitGoogleTest(&argc, argv);
    if (argc < 2 || !std::getenv("FIFOLYNX_EMU_CONTROL")) {
        std::fprintf(stderr, "usage: fifolynx-emulate -d ... -- %s PATH-OF-fifolynx-probe\n", argv[0]);
        return 2;
    }
    // Must be set before RUN_ALL_TESTS, since every test starts the probe through it.
    probe_path = argv[1];
    const int result = RUN_ALL_TESTS();
    // A run in which every selected test skipped itself tested nothing:
    // ctest reports it as skipped (SKIP_RETURN_CODE 77), not as passed.
    const auto* unit = ::testing::UnitTest::GetInstance();
    // Counts only the tests the filter selected. One skipped out of two still returns 0, and the
    // check for more than zero keeps an empty selection, where 0 equals 0, from being reported as
    // skipped.
    if (result == 0 && unit->test_to_run_count() > 0 && unit->skipped_test_count() == unit->test_to_run_count())
        return 77;
    return result;
}
