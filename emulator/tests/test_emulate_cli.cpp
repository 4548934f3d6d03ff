// fifolynx-emulate's command line: what it says and how it exits when it is
// asked for help, for its version, or given something it does not take.
// The tool's path is the first argument of this test program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fifolynx/emu/models.hpp"
#include "testing/run_program.hpp"

namespace {

// Empty until main() stores the path, which happens before RUN_ALL_TESTS(), so test bodies may
// read it but static initialisers must not.
std::string tool_path;

using fifolynx::tool_test::outcome;

// Puts the tool's path in front as argv[0], so callers list only what follows it. The result
// carries the exit status and the captured stdout and stderr separately, which lets the tests
// check that each text went to the right stream.
outcome run_tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{tool_path};
    argv.insert(argv.end(), args.begin(), args.end());
    return fifolynx::tool_test::run_program(std::move(argv));
}

// One row of the table below. The name becomes part of a GoogleTest test name, so it must be
// unique and made of letters, digits or underscores only.
struct bad_case {
    const char* name;
    std::vector<std::string> args;
    const char* message;  // a part of the one error line
};

// Most rows end in a harmless command, so that the device or option error is the only thing wrong
// with the line; the last two lack one on purpose. Messages name the key as the tool reports it,
// which can differ from what was typed: fifo=256 is reported under fifo_mode. The owner and group
// rows rely on the host having no such names.
const bad_case bad_cases[] = {
    {"MisspeltBooleanKey", {"-d", "ft601,loopbak", "--", "true"}, "unknown key for ft601: loopbak"},
    {"MisspeltKeyWithValue", {"-d", "ft601,chanels=2", "--", "true"}, "unknown key for ft601: chanels"},
    {"KeyOfAnotherKind", {"-d", "hub,loopback", "--", "true"}, "unknown key for hub: loopback"},
    {"NumberKeyWithoutValue", {"-d", "ft601,rev", "--", "true"}, "missing value for rev (rev=N)"},
    {"RigKeyWithoutValue", {"-d", "ft601,bus", "--", "true"}, "missing value for bus"},
    {"BadNumber", {"-d", "ft601,revision=0x1g", "--", "true"}, "bad value for revision: 0x1g"},
    {"NumberTooLarge", {"-d", "ft601,fifo=256", "--", "true"}, "bad value for fifo_mode: 256"},
    {"BadBoolean", {"-d", "ft603,loopback=maybe", "--", "true"}, "bad value for loopback: maybe"},
    {"BadChoice", {"-d", "ft600,gpio_reply=later", "--", "true"}, "bad value for gpio_reply: later"},
    {"UnknownKind", {"-d", "toaster", "--", "true"}, "unknown device kind: toaster"},
    {"EmptyKey", {"-d", "ft601,=1", "--", "true"}, "empty key in ft601,=1"},
    {"BadSpeed", {"-d", "ft601,speed=warp", "--", "true"}, "bad speed: warp"},
    {"BadMode", {"-d", "ft601,mode=0900", "--", "true"}, "bad mode: 0900"},
    {"UnknownOwner", {"-d", "ft601,owner=no-such-user-here", "--", "true"}, "no such user: no-such-user-here"},
    {"UnknownGroup", {"-d", "ft601,group=no-such-group-here", "--", "true"}, "no such group: no-such-group-here"},
    {"TakenAddress", {"-d", "ft601,addr=5", "-d", "ft600,addr=5", "--", "true"}, "address in use"},
    {"UnknownOption", {"--devices", "ft601", "--", "true"}, "unknown option --devices"},
    {"DeviceWithoutValue", {"--device"}, "--device needs a value"},
    {"NoCommand", {"-d", "ft601"}, "no command given"},
};

class BadOption : public testing::TestWithParam<bad_case> {};

TEST_P(BadOption, ExitsTwoWithOneClearLine) {
    const outcome r = run_tool(GetParam().args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(r.err.rfind("fifolynx-emulate: ", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(EmulateCli, BadOption, testing::ValuesIn(bad_cases),
                         [](const testing::TestParamInfo<bad_case>& info) { return std::string(info.param.name); });

TEST(EmulateCli, HelpListsEveryKindKeyAndControlCommand) {
    const outcome r = run_tool({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const auto& kind : fifolynx::emu::model_kinds()) {
        const auto at = r.out.find("  " + kind + ":");
        // ASSERT rather than EXPECT: the search below starts from this position and would be
        // meaningless without a match.
        ASSERT_NE(at, std::string::npos) << kind;
        // The kind's lines: its own and the deeper-indented ones after it.
        auto end = r.out.find('\n', at);
        while (end != std::string::npos && r.out.compare(end, 4, "\n   ") == 0) end = r.out.find('\n', end + 1);
        // If the section runs to the end of the text, end is npos and substr clamps the oversized
        // length.
        const std::string section = r.out.substr(at, end - at);
        // Boolean keys must appear as " loopback[", the others as " channels=". The leading space
        // stops a key from matching the tail of a longer one.
        for (const auto& key : fifolynx::emu::model_keys(kind))
            EXPECT_NE(section.find(" " + key.name + (key.boolean() ? "[" : "=")), std::string::npos)
                << kind << " " << key.name;
    }
    for (const char* key : {"bus=", "addr=", "port=", "speed=", "mode=", "owner=", "group="})
        EXPECT_NE(r.out.find(key), std::string::npos) << key;
    for (const char* command :
         {"plug DEVICE", "unplug ID", "vanish ID", "devices", "notify ID EP LEN", "inject ID CHANNEL HEX",
          "stall ID EP", "fail ID EP STATUS", "traffic ID EP", "clear ID"})
        EXPECT_NE(r.out.find("  " + std::string(command)), std::string::npos) << command;
}

TEST(EmulateCli, VersionIsOneLine) {
    const outcome r = run_tool({"--version"});
    EXPECT_EQ(r.status, 0);
    // The macro must expand to a string literal, as it is joined to its neighbours at compile
    // time.
    EXPECT_EQ(r.out, "fifolynx-emulate " FIFOLYNX_VERSION "\n");
}

TEST(EmulateCli, GoodDevicesRunTheCommandAndPassItsStatusOn) {
    // The caller's own ids: a user that is not root may give a node to itself.
    const std::string ft601 = "ft601,loopback,channels=1,mode=0600,owner=" + std::to_string(::getuid()) +
                              ",group=" + std::to_string(::getgid());
    // Status 7 is neither success nor the 2 of a usage error, so it can only have come from the
    // shell command.
    const outcome r = run_tool({"-d", ft601, "-d", "ft603,desc=X", "-d", "hub,speed=high", "--", "sh", "-c", "exit 7"});
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_EQ(r.err, "");
}

}  // namespace

int main(int argc, char** argv) {
    // Strips GoogleTest's own flags from argv first, so the tool's path is argv[1] even when a
    // filter is passed.
    testing::InitGoogleTest(&argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PATH-OF-fifolynx-emulate\n", argv[0]);
        return 2;
    }
    tool_path = argv[1];
    return RUN_ALL_TESTS();
}
