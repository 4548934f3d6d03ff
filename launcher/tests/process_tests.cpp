// Runs the built programs the way a user's machine would: Jarvolt.exe (real
// WMI) and the stand-in-device build of the same steps, each in a scratch
// directory with archives and a stand-in jre\bin\javaw.exe that records the
// command line it was started with. Standard output is redirected to a file,
// as a parent that wants the launcher's lines does.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Spelled out here instead of using the launcher's baseCmd, so a change to that constant makes
// these tests fail until both agree.
const std::string base =
    R"(jre\bin\javaw -jar -Xms512M -Xmx1024M -Dsun.java2d.uiScale.enabled="false" -Dprism.allowhidpi="false")";

// The directory of the running test program, not the current directory. The programs under test
// and fake_javaw.exe are expected beside it.
fs::path bin_dir() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    return fs::path(std::string(path, n)).parent_path();
}

// Gives an empty string when the file cannot be opened, which runtime_record relies on while it
// polls. Binary mode keeps "\r\n" as written, so the tests can compare line ends exactly.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// Closes a handle on scope exit. Both empty values are tested because CreateFileA reports failure
// as INVALID_HANDLE_VALUE, while other Win32 calls use null.
struct handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    handle() = default;
    explicit handle(HANDLE v) : h(v) {}
    handle(const handle&) = delete;
    handle& operator=(const handle&) = delete;
    ~handle() {
        if (h != INVALID_HANDLE_VALUE && h != nullptr) CloseHandle(h);
    }
};

// The TRUE in the security attributes marks the handle inheritable. Without it the child could not
// use the handle, even though CreateProcessA is told to inherit.
HANDLE inheritable_file(const fs::path& p, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileA(p.string().c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// After a failed start this stays at its defaults, exit code 0 and empty texts; the failure itself
// is reported by run.
struct outcome {
    DWORD exit_code = 0;
    std::string out;  // standard output
    std::string err;  // standard error
};

// A scratch directory with the stand-in runtime in jre\bin.
class scratch {
  public:
    // Empties the directory first, because a javaw.txt left by an earlier run would satisfy
    // runtime_record at once. Each test needs its own name, since equal names share one directory.
    // The removal reports errors through ec instead of throwing, but creating the directories and
    // copying the runtime do throw.
    explicit scratch(const std::string& name, bool with_runtime = true) : dir_(bin_dir() / "scratch" / name) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
        fs::create_directories(dir_);
        if (with_runtime) {
            fs::create_directories(dir_ / "jre" / "bin");
            fs::copy_file(bin_dir() / "fake_javaw.exe", dir_ / "jre" / "bin" / "javaw.exe");
        }
    }
    const fs::path& dir() const { return dir_; }
    void add(const std::string& name, const std::string& content = "PK") { write_file(dir_ / name, content); }

    // Starts program (from the build directory) here and waits for its exit.
    // Without standard handles when redirect is false, as when started from the desktop.
    outcome run(const std::string& program, const std::string& args = "", bool redirect = true) const {
        outcome o;
        const fs::path out_path = dir_ / "stdout.txt";
        const fs::path err_path = dir_ / "stderr.txt";
        {
            // The block closes this process's copies of the handles before the output files are
            // read back below.
            handle out(inheritable_file(out_path, GENERIC_WRITE, CREATE_ALWAYS));
            handle err(inheritable_file(err_path, GENERIC_WRITE, CREATE_ALWAYS));
            // The null device, so a program that reads standard input meets end of file instead of
            // waiting.
            handle in(inheritable_file("NUL", GENERIC_READ, OPEN_EXISTING));
            EXPECT_NE(out.h, INVALID_HANDLE_VALUE);
            STARTUPINFOA si{};
            si.cb = sizeof si;
            // Set even without redirection: the three handle fields then stay null, and the
            // program starts with no standard handles rather than those of the test's console.
            si.dwFlags = STARTF_USESTDHANDLES;
            if (redirect) {
                si.hStdInput = in.h;
                si.hStdOutput = out.h;
                si.hStdError = err.h;
            }
            const std::string exe = (bin_dir() / program).string();
            // The program path is quoted because the build directory may contain spaces. With
            // arguments "-COM 3" the line becomes the quoted path, a space, then -COM 3.
            std::string cmd = "\"" + exe + "\"" + (args.empty() ? "" : " " + args);
            PROCESS_INFORMATION pi{};
            const std::string cwd = dir_.string();
            // Inheritance must be on for the redirected handles to reach the child. The scratch
            // directory becomes the current directory, which is where the launcher looks for
            // archives and where its relative jre\bin path leads.
            if (!CreateProcessA(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, cwd.c_str(), &si, &pi)) {
                ADD_FAILURE() << "cannot start " << exe << ": " << GetLastError();
                return o;
            }
            // Owned from here on, so both handles are closed even if a check below fails.
            handle process(pi.hProcess);
            handle thread(pi.hThread);
            // Waits two minutes at most. A timeout is recorded as a failure, but the function goes
            // on and reads whatever output exists.
            EXPECT_EQ(WaitForSingleObject(pi.hProcess, 120000), WAIT_OBJECT_0);
            GetExitCodeProcess(pi.hProcess, &o.exit_code);
        }
        o.out = read_file(out_path);
        o.err = read_file(err_path);
        return o;
    }

    // The lines the stand-in runtime recorded: its command line, then its
    // arguments. Waits for the runtime, which runs on after the launcher.
    std::vector<std::string> runtime_record() const {
        // The renamed record can be held open for a moment by the process
        // that renamed it, so wait until it can be read, not only seen.
        const fs::path p = dir_ / "javaw.txt";
        std::string text;
        // An empty read covers a missing file and one that cannot be opened yet; both are tried
        // again. With 3000 tries 20 ms apart the sleeps add up to 60 seconds, after which the
        // result is an empty list.
        for (int i = 0; i < 3000 && (text = read_file(p)).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::vector<std::string> lines;
        std::istringstream in(text);
        // The record is written in binary with plain "\n" ends, so no "\r" needs removing.
        // Trailing spaces survive, which the test without an archive depends on.
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

  private:
    fs::path dir_;
};

// Joins the expected output lines, each with its line end, for an exact comparison with the
// captured output.
std::string lines(std::initializer_list<std::string> items) {
    std::string s;
    for (const auto& l : items) s += l + "\r\n";  // standard output is in text mode
    return s;
}

// The fixed options after argument splitting. The quotation marks in base are gone here because
// splitting consumes them: enabled="false" arrives as enabled=false.
std::vector<std::string> base_args() {
    return {"-jar", "-Xms512M", "-Xmx1024M", "-Dsun.java2d.uiScale.enabled=false", "-Dprism.allowhidpi=false"};
}

// The fixed options come first, then the archive and the port arguments in command-line order.
std::vector<std::string> runtime_args(const std::vector<std::string>& extra) {
    std::vector<std::string> all = base_args();
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
}

// Checks the same start twice: the raw command line shows the exact quoting, and the split
// arguments show what the application would receive. The fatal check guards rec[0]; it leaves only
// this helper, not the calling test.
void expect_runtime(const scratch& s, const std::string& cmd, const std::vector<std::string>& args) {
    const std::vector<std::string> rec = s.runtime_record();
    ASSERT_FALSE(rec.empty()) << "the runtime was not started";
    EXPECT_EQ(rec[0], cmd);
    EXPECT_EQ(std::vector<std::string>(rec.begin() + 1, rec.end()), args);
}

// ------------------------------------------- Jarvolt.exe with the real WMI

TEST(Jarvolt, StartsTheRuntimeWithTheArchive) {
    // Only the first name fits the archive pattern. Other.jar fails at its start, and the .txt
    // name fails at its end.
    scratch s("one_archive");
    s.add("Orvanta-2.1.jar");
    s.add("Other.jar");
    s.add("Orvanta-2.1.jar.txt");
    const outcome o = s.run("Jarvolt.exe");
    const std::string cmd = base + " Orvanta-2.1.jar";
    // WMI runs, but no USB serial device is present: no port line.
    EXPECT_EQ(o.out, lines({cmd}));
    EXPECT_EQ(o.exit_code, 0u);
    expect_runtime(s, cmd, runtime_args({"Orvanta-2.1.jar"}));
}

// Without a match the archive name is empty, so the line ends in the space after the fixed part.
// That space adds no argument, and the runtime gets the fixed options alone.
TEST(Jarvolt, NoArchiveStillStartsTheRuntime) {
    scratch s("no_archive");
    s.add("Orvanta.zip");
    const outcome o = s.run("Jarvolt.exe");
    EXPECT_EQ(o.out, lines({base + " "}));
    EXPECT_EQ(o.exit_code, 0u);
    expect_runtime(s, base + " ", runtime_args({}));
}

// The arguments look like a port and an archive, so if they were passed on they would show in both
// the printed line and the runtime's arguments.
TEST(Jarvolt, IgnoresItsArguments) {
    scratch s("arguments");
    s.add("Orvanta.jar");
    const outcome o = s.run("Jarvolt.exe", "-COM 3 Orvanta-x.jar");
    EXPECT_EQ(o.out, lines({base + " Orvanta.jar"}));
    expect_runtime(s, base + " Orvanta.jar", runtime_args({"Orvanta.jar"}));
}

// The name contains what looks like a port option. Unquoted, it would split into three arguments:
// Orvanta, -COM and 9.jar.
TEST(Jarvolt, ArchiveNameWithSpacesStaysOneArgument) {
    scratch s("spaces");
    s.add("Orvanta -COM 9.jar");
    const outcome o = s.run("Jarvolt.exe");
    const std::string cmd = base + " \"Orvanta -COM 9.jar\"";
    EXPECT_EQ(o.out, lines({cmd}));
    // The runtime sees the archive and no application argument.
    expect_runtime(s, cmd, runtime_args({"Orvanta -COM 9.jar"}));
}

// The output file is still created by run but never handed over, so it reads back empty. The
// launcher's writes then have nowhere to go, and this must not keep the runtime from starting.
TEST(Jarvolt, RunsWithoutStandardOutput) {
    scratch s("no_output");
    s.add("Orvanta.jar");
    const outcome o = s.run("Jarvolt.exe", "", false);
    EXPECT_EQ(o.exit_code, 0u);
    EXPECT_EQ(o.out, "");
    expect_runtime(s, base + " Orvanta.jar", runtime_args({"Orvanta.jar"}));
}

TEST(Jarvolt, MissingRuntimeFails) {
    scratch s("no_runtime", false);
    s.add("Orvanta.jar");
    const outcome o = s.run("Jarvolt.exe");
    // The exit status is unsigned on Windows, so -1 comes back as 4294967295.
    EXPECT_EQ(o.exit_code, static_cast<DWORD>(-1));
    const std::string first = lines({base + " Orvanta.jar"});
    // Fatal because the substr below throws when the output is shorter than the expected first
    // line. The command line comes first since it is printed before the start is tried.
    ASSERT_EQ(o.out.substr(0, first.size()), first);
    const std::string rest = o.out.substr(first.size());
    // The Windows error code of the failed start: file or path not found.
    EXPECT_TRUE(rest == "CreateProcess failed (2).\r\n" || rest == "CreateProcess failed (3).\r\n") << rest;
}

// ------------------------------- the same steps over stand-in device lists

struct device_case {
    // Names both the test instance and its scratch directory, so it must be unique and use only
    // characters that GoogleTest accepts in a test name.
    const char* label;
    std::string devices;  // id<TAB>name lines
    std::string archive;
    std::string port_lines;  // expected port lines, "\n" for each line end
    std::string cmd;         // expected command line
    std::vector<std::string> args;
    std::size_t errors;  // kit error reports
};

// Turns each "\n" into "\r\n", as text-mode output does: "a\n" becomes "a\r\n". The cases can then
// be written with plain line ends.
std::string crlf(const std::string& s) {
    std::string r;
    for (char c : s) {
        if (c == '\n') r += '\r';
        r += c;
    }
    return r;
}

// Holds no state; it only ties the parameter type to the test below.
class StandinDevices : public testing::TestWithParam<device_case> {};

TEST_P(StandinDevices, PassesEveryPortToTheRuntime) {
    const device_case& c = GetParam();
    scratch s(std::string("devices_") + c.label);
    s.add("devices.txt", c.devices);
    s.add(c.archive);
    const outcome o = s.run("jarvolt_standin.exe");
    EXPECT_EQ(o.exit_code, 0u);
    EXPECT_EQ(o.out, crlf(c.port_lines + c.cmd + "\n"));
    std::size_t reports = 0;
    // The search result is stored in at before the test, so the loop stops at the first miss. The
    // increment steps past the start of a match, so the same mark is not counted twice.
    for (std::size_t at = 0; (at = o.err.find("kit error:", at)) != std::string::npos; ++at) ++reports;
    EXPECT_EQ(reports, c.errors) << o.err;
    expect_runtime(s, c.cmd, runtime_args(c.args));
}

const std::string id_a = R"(USB\VID_0483&PID_A143\A1)";
const std::string id_b = R"(USB\VID_0483&PID_A143\B2)";

// One device more than maxComPorts. The ten accepted ports need 71 characters and the line ends at
// 184 of 254, so it is the list's limit that drops COM11, not the buffer's.
std::string eleven_devices() {
    std::string s;
    for (int i = 1; i <= 11; ++i) s += id_a + std::to_string(i) + "\tSerial (COM" + std::to_string(i) + ")\n";
    return s;
}

// All eleven ports are expected in the output, since a port is printed before the full list
// refuses it.
std::string eleven_lines() {
    std::string s;
    for (int i = 1; i <= 11; ++i) s += "COM" + std::to_string(i) + " - " + id_a + std::to_string(i) + "\n";
    return s;
}

// With 284 characters the id is longer than the whole command-line buffer. It is printed in full,
// while only the port number goes on the command line.
const std::string long_id = id_a + std::string(260, 'L');
const std::string long_name = "USB Serial Device " + std::string(260, 'N') + " (COM77)";

// LongerProductId fails on the pattern's final backslash. UnreadableProperties expects two
// reports: the first device is dropped at its id, before its name is read, and the second at its
// name. CommandLineFull fills the buffer exactly: 101 fixed characters, a space and a
// 145-character archive name make 247, and " -COM 5" brings that to 254. " -COM 6" no longer fits
// and is left out whole, although its port line is printed.
INSTANTIATE_TEST_SUITE_P(
    Cases, StandinDevices,
    testing::Values(
        device_case{"TwoInOrder",
                    id_b + "\tUSB Serial Device (COM7)\nROOT\\UMBUS\\0000\tUMBus Root\n" + id_a +
                        "\tUSB Serial Device (COM5)\n",
                    "Orvanta.jar",
                    "COM7 - " + id_b + "\nCOM5 - " + id_a + "\n",
                    base + " Orvanta.jar -COM 7 -COM 5",
                    {"Orvanta.jar", "-COM", "7", "-COM", "5"},
                    0},
        device_case{"TwoDigitPort",
                    id_a + "\tUSB Serial Device (COM12)\n",
                    "Orvanta.jar",
                    "COM12 - " + id_a + "\n",
                    base + " Orvanta.jar -COM 12",
                    {"Orvanta.jar", "-COM", "12"},
                    0},
        device_case{"LongerProductId",
                    "USB\\VID_0483&PID_A1431\\X\tOther (COM3)\n",
                    "Orvanta.jar",
                    "",
                    base + " Orvanta.jar",
                    {"Orvanta.jar"},
                    0},
        device_case{"NameWithoutCom",
                    id_a + "\tUSB Serial Device\n" + id_b + "\tSerial (COM4)\n",
                    "Orvanta.jar",
                    "COM4 - " + id_b + "\n",
                    base + " Orvanta.jar -COM 4",
                    {"Orvanta.jar", "-COM", "4"},
                    0},
        device_case{"UnreadableProperties",
                    "<unreadable>\tSerial (COM1)\n" + id_a + "\t<unreadable>\n" + id_b + "\tSerial (COM2)\n",
                    "Orvanta.jar",
                    "COM2 - " + id_b + "\n",
                    base + " Orvanta.jar -COM 2",
                    {"Orvanta.jar", "-COM", "2"},
                    2},
        device_case{"ElevenDevices",
                    eleven_devices(),
                    "Orvanta.jar",
                    eleven_lines(),
                    base + " Orvanta.jar -COM 1 -COM 2 -COM 3 -COM 4 -COM 5 -COM 6 -COM 7 -COM 8 -COM 9 -COM 10",
                    {"Orvanta.jar", "-COM", "1",    "-COM", "2",    "-COM", "3",    "-COM", "4",    "-COM", "5",
                     "-COM",        "6",    "-COM", "7",    "-COM", "8",    "-COM", "9",    "-COM", "10"},
                    0},
        device_case{"LongNames",
                    long_id + "\t" + long_name + "\n",
                    "Orvanta.jar",
                    "COM77 - " + long_id + "\n",
                    base + " Orvanta.jar -COM 77",
                    {"Orvanta.jar", "-COM", "77"},
                    0},
        device_case{"CommandLineFull",
                    id_a + "\tSerial (COM5)\n" + id_b + "\tSerial (COM6)\n",
                    "Orvanta-" + std::string(133, 'v') + ".jar",
                    "COM5 - " + id_a + "\nCOM6 - " + id_b + "\n",
                    base + " Orvanta-" + std::string(133, 'v') + ".jar -COM 5",
                    {"Orvanta-" + std::string(133, 'v') + ".jar", "-COM", "5"},
                    0}),
    [](const testing::TestParamInfo<device_case>& info) { return std::string(info.param.label); });

// ------------------------------------------------------- the deliverable

// The parts of the PE headers that make Jarvolt.exe a 32-bit GUI program.
TEST(Deliverable, IsA32BitGuiProgram) {
    const std::string image = read_file(bin_dir() / "Jarvolt.exe");
    // Ensures that the four bytes at 0x3c, read next, lie within the image.
    ASSERT_GT(image.size(), 0x200u);
    DWORD pe = 0;
    // The DOS header stores the file offset of the PE header at 0x3c. Copying avoids reading
    // through a pointer that may be misaligned.
    std::memcpy(&pe, image.data() + 0x3c, sizeof pe);
    // The offset comes from the file, so it is checked before the headers are copied from there.
    ASSERT_LT(pe + sizeof(IMAGE_NT_HEADERS32), image.size());
    IMAGE_NT_HEADERS32 nt;
    std::memcpy(&nt, image.data() + pe, sizeof nt);
    EXPECT_EQ(nt.Signature, static_cast<DWORD>(IMAGE_NT_SIGNATURE));
    EXPECT_EQ(nt.FileHeader.Machine, IMAGE_FILE_MACHINE_I386);
    EXPECT_EQ(nt.OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR32_MAGIC);
    EXPECT_EQ(nt.OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

#pragma pack(push, 2)
// Matches the resource layout byte for byte: 14 bytes per entry. Default alignment would pad the
// entry to 16 and misplace the entries after the 6-byte group header.
struct group_icon_entry {
    BYTE width, height, colours, reserved;
    WORD planes, bit_count;
    DWORD bytes;
    WORD id;
};
// In the resource, count gives the number of entries. The array declares one, which suffices
// because the test requires a count of 1.
struct group_icon {
    WORD reserved, type, count;
    group_icon_entry entries[1];
};
#pragma pack(pop)

// Unloads the module on scope exit, also when a fatal check leaves the test early. Pointers into
// its resources must not be used after that.
struct module {
    HMODULE h;
    ~module() {
        if (h != nullptr) FreeLibrary(h);
    }
};

TEST(Deliverable, CarriesTheIconAndTheVersion) {
    const std::string exe = (bin_dir() / "Jarvolt.exe").string();
    // Maps the program for reading resources only; none of its code runs.
    module m{LoadLibraryExA(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE)};
    ASSERT_NE(m.h, nullptr);
    HRSRC group = FindResourceA(m.h, "DEDOREDUDOZ", MAKEINTRESOURCEA(14));  // RT_GROUP_ICON
    ASSERT_NE(group, nullptr);
    // The pointer leads into the mapped module and needs no freeing of its own; it stays valid as
    // long as m lives.
    const auto* dir = static_cast<const group_icon*>(LockResource(LoadResource(m.h, group)));
    ASSERT_NE(dir, nullptr);
    ASSERT_EQ(dir->count, 1);
    EXPECT_EQ(dir->entries[0].width, 0);  // 0 means 256
    EXPECT_EQ(dir->entries[0].height, 0);
    // The group holds only a directory. The id in its entry names the separate resource that
    // carries the image.
    HRSRC icon = FindResourceA(m.h, MAKEINTRESOURCEA(dir->entries[0].id), MAKEINTRESOURCEA(3));  // RT_ICON
    ASSERT_NE(icon, nullptr);
    const auto* png = static_cast<const unsigned char*>(LockResource(LoadResource(m.h, icon)));
    // Covers the reads below: the 8-byte signature, the chunk's length and type of 4 bytes each,
    // then width and height end at byte 24.
    ASSERT_GE(SizeofResource(m.h, icon), 24u);
    EXPECT_EQ(std::memcmp(png, "\x89PNG\r\n\x1a\n", 8), 0);
    // PNG stores numbers with the high byte first, so the bytes 0, 0, 1, 0 give 256.
    auto be32 = [&](int at) { return (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3]; };
    EXPECT_EQ(be32(16), 256);                                                           // IHDR width
    EXPECT_EQ(be32(20), 256);                                                           // IHDR height
    EXPECT_NE(FindResourceA(m.h, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(16)), nullptr);  // RT_VERSION
}

}  // namespace
