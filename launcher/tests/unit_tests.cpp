// The launcher's steps in-process: the archive choice over a stand-in
// directory search, the port parsing and discovery over stand-in Automation
// objects driven through the real kit, and the command line.
#include "disphelper.hpp"
#include "launcher.hpp"
#include "standin_wmi.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using jarvolt::port_list;

// ---------------------------------------------------------------- archives

struct found_file {
    const char* name;
    // Creation and last-write times as 64-bit counts in FILETIME's unit of 100 nanoseconds;
    // filetime() cuts them into the two halves that a find record holds.
    ULONGLONG created;
    ULONGLONG written;
};

// The cast to DWORD keeps the low 32 bits and the shift supplies the high ones: 0x0000000200000000
// becomes low word 0 and high word 2.
FILETIME filetime(ULONGLONG t) { return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)}; }

// Serves fixed find records, as FindFirstFileA/FindNextFileA would.
class listed_search final : public jarvolt::file_search {
  public:
    explicit listed_search(std::vector<found_file> files) : files_(std::move(files)) {}
    // Records the pattern without applying it, so the files are served whatever their names; the
    // test checks the pattern text itself. Starting again at index 0 and delegating to next()
    // means an empty list returns false at once.
    bool first(const char* pattern, WIN32_FIND_DATAA& record) override {
        pattern_ = pattern;
        next_ = 0;
        return next(record);
    }
    bool next(WIN32_FIND_DATAA& record) override {
        // The search handle counts as dead once close() has run, so a later read fails the test
        // even when records remain.
        EXPECT_FALSE(closed_) << "read after close";
        if (next_ >= files_.size()) return false;
        const found_file& f = files_[next_++];
        // Clearing the record first leaves zeros behind the name. As at most MAX_PATH - 1
        // characters are copied below, the name is terminated even when it is cut off.
        record = WIN32_FIND_DATAA{};
        record.ftCreationTime = filetime(f.created);
        record.ftLastWriteTime = filetime(f.written);
        std::strncpy(record.cFileName, f.name, MAX_PATH - 1);
        return true;
    }
    void close() override { closed_ = true; }
    std::string pattern_;
    bool closed_ = false;

  private:
    std::vector<found_file> files_;
    std::size_t next_ = 0;
};

// The order of files is the order in which the search finds them, which matters when creation
// times are equal.
struct archive_case {
    const char* label;
    std::vector<found_file> files;
    const char* chosen;
};

class ArchiveChoice : public testing::TestWithParam<archive_case> {};

TEST_P(ArchiveChoice, PicksTheArchiveCreatedLast) {
    listed_search search(GetParam().files);
    const WIN32_FIND_DATAA chosen = jarvolt::listJarFiles(search);
    EXPECT_EQ(search.pattern_, R"(.\Orvanta*.jar)");
    EXPECT_STREQ(chosen.cFileName, GetParam().chosen);
    EXPECT_TRUE(search.closed_);
}

// One day in FILETIME units: 24 * 60 * 60 seconds times 10,000,000 units a second.
constexpr ULONGLONG day = 864000000000ULL;

// The cases tell creation order from write order and from search order. In the first, the old
// archive was written on day 30 and the new one on day 21, yet the new one wins because it was
// created on day 20 and not day 10. Equal creation times keep the earlier find, so only a strictly
// later time may replace the choice. In the high-word case the times are 0x1FFFFFFFF and
// 0x200000000: comparing low words alone would pick the wrong file.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArchiveChoice,
    testing::Values(archive_case{"CreatedLaterBeatsWrittenLater",
                                 {{"Orvanta-old.jar", 10 * day, 30 * day}, {"Orvanta-new.jar", 20 * day, 21 * day}},
                                 "Orvanta-new.jar"},
                    archive_case{"CreatedLaterFoundFirst",
                                 {{"Orvanta-new.jar", 20 * day, 21 * day}, {"Orvanta-old.jar", 10 * day, 30 * day}},
                                 "Orvanta-new.jar"},
                    archive_case{"EqualCreationKeepsFirstFound",
                                 {{"Orvanta-a.jar", 10 * day, 1 * day}, {"Orvanta-b.jar", 10 * day, 2 * day}},
                                 "Orvanta-a.jar"},
                    archive_case{"NewestInTheMiddle",
                                 {{"Orvanta-1.jar", 1 * day, 1 * day},
                                  {"Orvanta-3.jar", 3 * day, 3 * day},
                                  {"Orvanta-2.jar", 2 * day, 9 * day}},
                                 "Orvanta-3.jar"},
                    archive_case{
                        "HighWordOfTheTimeDecides",
                        {{"Orvanta-low.jar", 0x00000001FFFFFFFFULL, 0}, {"Orvanta-high.jar", 0x0000000200000000ULL, 0}},
                        "Orvanta-high.jar"},
                    archive_case{"OneArchive", {{"Orvanta.jar", 5 * day, 5 * day}}, "Orvanta.jar"}),
    [](const testing::TestParamInfo<archive_case>& info) { return std::string(info.param.label); });

TEST(ArchiveChoiceNone, LeavesTheRecordZero) {
    listed_search search({});
    const WIN32_FIND_DATAA chosen = jarvolt::listJarFiles(search);
    const WIN32_FIND_DATAA zero{};
    // Compares the whole record and not just the name, so the sizes, attributes and times must be
    // zero too when nothing was found.
    EXPECT_EQ(std::memcmp(&chosen, &zero, sizeof zero), 0);
}

// ------------------------------------------------------------ port names

struct name_case {
    const char* label;
    std::string name;
    // When this is false, text and number are placeholders that the test doesn't compare.
    bool found;
    // The token as it stands in the name, from COM up to the closing parenthesis or the end of the
    // name. It can hold more than the number: "(COM4x)" gives the text COM4x and the number 4.
    const char* text;
    int number;
};

class PortFromName : public testing::TestWithParam<name_case> {};

TEST_P(PortFromName, TakesTheNumberAfterCom) {
    const auto port = jarvolt::portFromName(GetParam().name);
    ASSERT_EQ(port.has_value(), GetParam().found);
    // A name without a port has nothing further to compare, and an empty optional must not be
    // dereferenced.
    if (!port) return;
    EXPECT_EQ(port->text, GetParam().text);
    EXPECT_EQ(port->number, GetParam().number);
}

// A port is recognised only by "(COM" in capitals with a digit right after it. In "Virtual COM
// Port (COM256)" the first COM is therefore passed over, and of "(COM7) (COM8)" the first one
// counts. A number beyond the range of int, such as 99999999999, gives no port at all and not a
// clipped value.
INSTANTIATE_TEST_SUITE_P(Cases, PortFromName,
                         testing::Values(name_case{"Plain", "USB Serial Device (COM5)", true, "COM5", 5},
                                         name_case{"TwoDigits", "USB Serial Device (COM12)", true, "COM12", 12},
                                         name_case{"ThreeDigits", "STMicroelectronics Virtual COM Port (COM256)", true,
                                                   "COM256", 256},
                                         name_case{"FirstOfTwo", "Dual (COM7) (COM8)", true, "COM7", 7},
                                         name_case{"TextAfterTheToken", "Port (COM3) ready", true, "COM3", 3},
                                         name_case{"NoClosingParenthesis", "Port (COM9", true, "COM9", 9},
                                         name_case{"DigitsThenText", "Port (COM4x)", true, "COM4x", 4},
                                         name_case{"LongName", std::string(400, 'n') + " (COM6)", true, "COM6", 6},
                                         name_case{"NoComAtAll", "USB Serial Device", false, "", 0},
                                         name_case{"ComWithoutParenthesis", "USB Serial Device COM5", false, "", 0},
                                         name_case{"NoDigits", "Port (COM)", false, "", 0},
                                         name_case{"LettersOnly", "Port (COMx)", false, "", 0},
                                         name_case{"LowerCase", "Port (com5)", false, "", 0},
                                         name_case{"TooLargeForInt", "Port (COM99999999999)", false, "", 0}),
                         [](const testing::TestParamInfo<name_case>& info) { return std::string(info.param.label); });

// ---------------------------------------------------------- command line

port_list ports_of(std::initializer_list<int> numbers) {
    port_list p;
    // The result of add() is dropped, so numbers beyond the list's limit of ten would vanish
    // silently; keep the cases to ten or fewer.
    for (int n : numbers) p.add(n);
    return p;
}

const std::string base = jarvolt::baseCmd;

struct cmd_case {
    const char* label;
    std::string archive;
    port_list ports;
    std::string expected;
};

class CommandLine : public testing::TestWithParam<cmd_case> {};

TEST_P(CommandLine, IsBuiltWithinTheBuffer) {
    char cmd[jarvolt::cmdSize];
    // Filling the buffer with a non-zero byte makes sure that a terminator found afterwards was
    // written by buildCommandLine and wasn't there by chance.
    std::memset(cmd, 0x7f, sizeof cmd);
    jarvolt::buildCommandLine(cmd, GetParam().archive, GetParam().ports);
    // Must be fatal: without a terminator inside the array, building the string on the next line
    // would read past its end.
    ASSERT_NE(std::memchr(cmd, '\0', sizeof cmd), nullptr);
    EXPECT_EQ(std::string(cmd), GetParam().expected);
}

// The prefix and its space take 102 of the 254 characters.
const std::string fitting_archive = "Orvanta-" + std::string(140, 'x') + ".jar";  // 152: fills to 254
// With the prefix this comes to 102 + 153 = 255 characters, one over the limit, so the archive is
// dropped as a whole and not cut short.
const std::string long_archive = "Orvanta-" + std::string(141, 'x') + ".jar";     // one too many

// The space after the prefix is written even without an archive, which is why a port then follows
// two spaces. An archive name with 133 x's has 145 characters and brings the line to 247; " -COM
// 7" adds 7 and fills it to exactly 254, so port 8 is left out. In the last case nine ports give
// 245 and the tenth would make 255. Ports are dropped whole, never shortened, since a cut number
// would name a different port.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    testing::Values(
        cmd_case{"ArchiveAndTwoPorts", "X.jar", ports_of({5, 7}), base + " X.jar -COM 5 -COM 7"},
        cmd_case{"NoArchiveNoPorts", "", {}, base + " "},
        cmd_case{"NoArchiveWithPort", "", ports_of({3}), base + "  -COM 3"},
        cmd_case{"ParenthesesStayUnquoted", "Orvanta(2).jar", {}, base + " Orvanta(2).jar"},
        cmd_case{"SpaceIsQuoted", "Orvanta -COM 9.jar", ports_of({4}), base + " \"Orvanta -COM 9.jar\" -COM 4"},
        cmd_case{"ArchiveFillsTheBuffer", fitting_archive, {}, base + " " + fitting_archive},
        cmd_case{"ArchiveTooLongIsLeftOut", long_archive, ports_of({1}), base + "  -COM 1"},
        cmd_case{"PortThatDoesNotFitIsLeftOut", "Orvanta-" + std::string(133, 'x') + ".jar", ports_of({7, 8}),
                 base + " Orvanta-" + std::string(133, 'x') + ".jar -COM 7"},
        // A port that doesn't fit ends the list, even when a shorter one after it would fit.
        cmd_case{"PortsAfterTheFirstMisfitAreLeftOut", "Orvanta-" + std::string(133, 'x') + ".jar", ports_of({1000, 5}),
                 base + " Orvanta-" + std::string(133, 'x') + ".jar"},
        // 155 characters and nine ports of ten characters each make 245.
        cmd_case{"TenthPortDoesNotFit", "Orvanta-" + std::string(41, 'y') + ".jar",
                 ports_of({1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009}),
                 base + " Orvanta-" + std::string(41, 'y') +
                     ".jar -COM 1000 -COM 1001 -COM 1002 -COM 1003 -COM 1004 -COM 1005 -COM 1006 -COM 1007 -COM 1008"}),
    [](const testing::TestParamInfo<cmd_case>& info) { return std::string(info.param.label); });

struct quote_case {
    const char* label;
    std::string name;
    std::string argument;
};

class ArchiveArgument : public testing::TestWithParam<quote_case> {};

// The expected text is what the command line must contain so that splitting it by the usual
// Windows rules gives the file name back as a single argument.
TEST_P(ArchiveArgument, StaysOneArgument) { EXPECT_EQ(jarvolt::archiveArgument(GetParam().name), GetParam().argument); }

// White space, a wildcard or a quotation mark brings on the quotes. Backslashes count only before
// a quotation mark: in the name a\\"b c the two are doubled to four and a fifth escapes the mark.
// A backslash at the end is doubled as well, because it would otherwise escape the closing quote.
INSTANTIATE_TEST_SUITE_P(Cases, ArchiveArgument,
                         testing::Values(quote_case{"Ordinary", "Orvanta-1.4.2.jar", "Orvanta-1.4.2.jar"},
                                         quote_case{"ShellCharactersNeedNoQuotes", "Orvanta&v2^%x%;=,@!.jar",
                                                    "Orvanta&v2^%x%;=,@!.jar"},
                                         quote_case{"Space", "Orvanta 2.jar", "\"Orvanta 2.jar\""},
                                         quote_case{"FakeComArgument", "Orvanta -COM 9.jar", "\"Orvanta -COM 9.jar\""},
                                         quote_case{"Tab", "Orvanta\t2.jar", "\"Orvanta\t2.jar\""},
                                         quote_case{"Wildcard", "Orvanta?.jar", "\"Orvanta?.jar\""},
                                         quote_case{"QuotationMark", "Orvanta\"x.jar", "\"Orvanta\\\"x.jar\""},
                                         quote_case{"BackslashesBeforeQuote", "a\\\\\"b c", "\"a\\\\\\\\\\\"b c\""},
                                         quote_case{"TrailingBackslash", "a b\\", "\"a b\\\\\""}),
                         [](const testing::TestParamInfo<quote_case>& info) { return std::string(info.param.label); });

TEST(CommandLineBuffer, EveryPortCountUpToTheLimit) {
    // Eleven and more matching devices: the list keeps the first ten.
    port_list p;
    // Calls 11 and 12 must return false and leave the list as it was.
    for (int i = 1; i <= 12; ++i) EXPECT_EQ(p.add(i), i <= 10) << i;
    EXPECT_EQ(p.comPortCount, 10);
    // The last slot of the array holds the tenth number, so the array has no room beyond the limit
    // and the refused numbers overwrote nothing.
    EXPECT_EQ(p.comPorts.back(), 10);
}

// ---------------------------------------------------------- discovery

// Kit error reports, collected instead of shown.
std::vector<std::wstring> reports;  // test thread only
// Stores a copy of the text, so the reports can still be examined after the kit call has returned.
void collect(const wchar_t* text) { reports.emplace_back(text); }

// The stand-in service for the one discovery under test.
struct standin_binding {
    // bind() receives nothing but the out pointer, so its inputs have to be static. discover()
    // sets all four before it starts, which keeps one test's values from leaking into the next.
    static inline std::vector<standin::device> devices;
    static inline standin::options opt;
    // Points at the caller's record, which must stay alive until the objects made from it are
    // released.
    static inline standin::record* rec = nullptr;
    static inline HRESULT result = S_OK;
    static HRESULT bind(IDispatch** service) {
        // A failing bind leaves *service untouched and creates no object, so the record stays
        // empty.
        if (FAILED(result)) return result;
        *service = standin::make_service(devices, *rec, opt);
        return S_OK;
    }
};

// Runs the discovery as the launcher does it, with the kit set up around it,
// and returns what it wrote.
std::string discover(const std::vector<standin::device>& devices, port_list& ports, standin::record& rec,
                     standin::options opt = {}, HRESULT bind_result = S_OK) {
    standin_binding::devices = devices;
    standin_binding::opt = opt;
    standin_binding::rec = &rec;
    standin_binding::result = bind_result;
    // Cleared at the start and not at the end, so the caller can still count the reports of this
    // run after the function returns.
    reports.clear();
    dhSetErrorSink(collect);
    std::FILE* out = std::tmpfile();
    EXPECT_NE(out, nullptr);
    dhInitializeImp(TRUE, FALSE);
    // The kit passes failures to the sink only while this is on; without it the error counts of
    // the discovery cases would all be zero.
    dhToggleExceptions(TRUE);
    ports = jarvolt::discoverPorts(standin_binding::bind, out);
    dhToggleExceptions(FALSE);
    dhUninitialize(TRUE);
    dhSetErrorSink(nullptr);
    std::string text;
    // The stream was last written to, and C requires a repositioning call before the same stream
    // may be read.
    std::rewind(out);
    // The variable is an int so that EOF stays distinct from a byte of value 0xFF.
    for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
    std::fclose(out);
    return text;
}

// A raw string, so the backslashes are single ones, as in the device ids that the discovery
// compares.
constexpr const char* serial_id = R"(USB\VID_0483&PID_A143\6D8F3A5B3936)";

standin::device dev(std::optional<std::string> id, std::optional<std::string> name) {
    return {std::move(id), std::move(name)};
}

struct discovery_case {
    const char* label;
    std::vector<standin::device> devices;
    std::vector<int> ports;
    // The lines written for matching devices, which can be more than the ports kept in the list.
    std::string output;
    // How many failures the kit reports during the run. A device that is merely passed over adds
    // none.
    std::size_t errors;
};

class Discovery : public testing::TestWithParam<discovery_case> {};

TEST_P(Discovery, FindsThePortsOfMatchingDevices) {
    port_list ports;
    standin::record rec;
    const std::string out = discover(GetParam().devices, ports, rec);
    EXPECT_EQ(out, GetParam().output);
    // Only the first comPortCount entries of the fixed array are meaningful, so the comparison
    // stops there.
    EXPECT_EQ(std::vector<int>(ports.comPorts.begin(), ports.comPorts.begin() + ports.comPortCount), GetParam().ports);
    EXPECT_EQ(reports.size(), GetParam().errors);
    ASSERT_EQ(rec.queries.size(), 1u);
    EXPECT_EQ(rec.queries[0], L"Select * from Win32_PnPEntity");
    // The kit asks for property and method at once, so the same call form serves both ExecQuery
    // and a plain property such as Name.
    for (WORD flags : rec.invoke_flags) EXPECT_EQ(flags, DISPATCH_PROPERTYGET | DISPATCH_METHOD);
    EXPECT_EQ(rec.live_objects, 0) << "every object is released";
}

// Device i gets port i + 20, so the numbers start at COM21 and can't be mistaken for positions in
// the list.
std::vector<standin::device> many(int count) {
    std::vector<standin::device> d;
    for (int i = 1; i <= count; ++i)
        d.push_back(dev(std::string(R"(USB\VID_0483&PID_A143\S)") + std::to_string(i),
                        "USB Serial Device (COM" + std::to_string(i + 20) + ")"));
    return d;
}

// Has a line for every device, even past the tenth: for eleven devices the text ends with COM31
// while the list ends with 30.
std::string many_output(int count) {
    std::string s;
    for (int i = 1; i <= count; ++i)
        s += "COM" + std::to_string(i + 20) + " - " + R"(USB\VID_0483&PID_A143\S)" + std::to_string(i) + "\n";
    return s;
}

// The id has 322 characters and the name below has 326, both more than the 254 that a command line
// holds; neither may be cut during discovery.
const std::string long_id = std::string(R"(USB\VID_0483&PID_A143\)") + std::string(300, 'S');
const std::string long_name = "USB Serial Device " + std::string(300, 'd') + " (COM41)";

// Ports keep the order of the collection, so COM7 stays before COM5. The id must match in case and
// have a backslash directly after PID_A143, which rules out PID_A1430 and the &MI_00 form. An
// unreadable property costs one report and only that device. The name is read only after the id
// has matched, so the unreadable name of the HID device causes no report.
INSTANTIATE_TEST_SUITE_P(
    Cases, Discovery,
    testing::Values(
        discovery_case{"NoDevices", {}, {}, "", 0},
        discovery_case{"TwoInOrder",
                       {dev(R"(USB\VID_0483&PID_A143\B)", "USB Serial Device (COM7)"),
                        dev(R"(PCI\VEN_8086&DEV_A0ED\3)", "USB Controller"),
                        dev(R"(USB\VID_0483&PID_A143\A)", "USB Serial Device (COM5)")},
                       {7, 5},
                       "COM7 - USB\\VID_0483&PID_A143\\B\nCOM5 - USB\\VID_0483&PID_A143\\A\n",
                       0},
        discovery_case{"TwoDigitPort",
                       {dev(serial_id, "USB Serial Device (COM12)")},
                       {12},
                       std::string("COM12 - ") + serial_id + "\n",
                       0},
        discovery_case{"LongerProductIdDoesNotMatch",
                       {dev(R"(USB\VID_0483&PID_A1430\X)", "Other (COM3)"),
                        dev(R"(USB\VID_0483&PID_A143&MI_00\X)", "Composite (COM4)"),
                        dev(R"(USB\VID_0483&PID_A143)", "No serial part (COM6)"),
                        dev(R"(usb\vid_0483&pid_a143\X)", "Lower case (COM8)")},
                       {},
                       "",
                       0},
        discovery_case{"NameWithoutCom",
                       {dev(serial_id, "USB Serial Device"), dev(R"(USB\VID_0483&PID_A143\2)", "Serial (COM9)")},
                       {9},
                       "COM9 - USB\\VID_0483&PID_A143\\2\n",
                       0},
        discovery_case{"UnreadableIdIsSkipped",
                       {dev(std::nullopt, "Serial (COM3)"), dev(serial_id, "Serial (COM4)")},
                       {4},
                       std::string("COM4 - ") + serial_id + "\n",
                       1},
        discovery_case{"UnreadableNameIsSkipped",
                       {dev(serial_id, std::nullopt), dev(R"(USB\VID_0483&PID_A143\2)", "Serial (COM4)")},
                       {4},
                       "COM4 - USB\\VID_0483&PID_A143\\2\n",
                       1},
        discovery_case{
            "UnreadableNameOfOtherDeviceIsNotRead", {dev(R"(HID\VID_046D&PID_C077\7)", std::nullopt)}, {}, "", 0},
        discovery_case{"TenDevices", many(10), {21, 22, 23, 24, 25, 26, 27, 28, 29, 30}, many_output(10), 0},
        discovery_case{
            "ElevenDevicesKeepTheFirstTen", many(11), {21, 22, 23, 24, 25, 26, 27, 28, 29, 30}, many_output(11), 0},
        discovery_case{
            "FifteenDevicesKeepTheFirstTen", many(15), {21, 22, 23, 24, 25, 26, 27, 28, 29, 30}, many_output(15), 0},
        discovery_case{
            "NamesLongerThanTheCommandLine", {dev(long_id, long_name)}, {41}, "COM41 - " + long_id + "\n", 0}),
    [](const testing::TestParamInfo<discovery_case>& info) { return std::string(info.param.label); });

TEST(DiscoveryFailures, NoServiceMeansNoPorts) {
    port_list ports;
    standin::record rec;
    // The two devices would give two ports if the service could be bound, so the empty result is
    // due to the bind failure alone.
    const std::string out = discover(many(2), ports, rec, {}, E_ACCESSDENIED);
    EXPECT_EQ(out, "");
    EXPECT_EQ(ports.comPortCount, 0);
    // The query and the enumeration both fail on the missing service.
    EXPECT_EQ(reports.size(), 2u);
    EXPECT_EQ(rec.live_objects, 0);
}

TEST(DiscoveryFailures, CollectionThatCannotBeEnumerated) {
    port_list ports;
    standin::record rec;
    standin::options opt;
    opt.collection_enumerable = false;
    const std::string out = discover(many(2), ports, rec, opt);
    EXPECT_EQ(out, "");
    EXPECT_EQ(ports.comPortCount, 0);
    // The query itself succeeds here, so there is one report and not the two of a missing service.
    EXPECT_EQ(reports.size(), 1u);
    // The collection was already obtained when the enumeration failed, so this shows that it is
    // released on that path too.
    EXPECT_EQ(rec.live_objects, 0);
}

// The machine's own WMI: the service binds, the query runs and its
// collection enumerates. No USB serial device is attached to a test machine;
// under Wine the entities carry no PnPDeviceID, and each failed read is
// reported like any failing call.
TEST(RealWmi, QueryRunsAndFindsNoSerialDevice) {
    reports.clear();
    dhSetErrorSink(collect);
    dhInitializeImp(TRUE, FALSE);
    dhToggleExceptions(TRUE);
    IDispatch* service = nullptr;
    ASSERT_EQ(jarvolt::bindWmiService(&service), S_OK);
    IDispatch* devices = nullptr;
    ASSERT_EQ(dhGetValue(L"%o", &devices, service, L".ExecQuery(%S)", jarvolt::deviceQuery), S_OK);
    IEnumVARIANT* items = nullptr;
    ASSERT_EQ(dhEnumBegin(&items, devices, nullptr), S_OK);
    int count = 0;
    // Each object handed out carries a reference that the loop gives back. The pointer is reset
    // after every round so that a released object is never left in it.
    for (IDispatch* device = nullptr; dhEnumNextObject(items, &device) == S_OK; device = nullptr) {
        char* name = nullptr;
        EXPECT_EQ(dhGetValue(L"%s", &name, device, L".Name"), S_OK);
        // A %s result is a kit allocation with a BSTR header, so it goes back through
        // SysFreeString and not free().
        SysFreeString(reinterpret_cast<BSTR>(name));
        device->Release();
        ++count;
    }
    items->Release();
    devices->Release();
    service->Release();
    // Without this an empty collection would pass, as the checks inside the loop would never run.
    EXPECT_GT(count, 0);
    // Checked before discoverPorts runs, so that the reports examined further down can be put down
    // to the discovery.
    EXPECT_TRUE(reports.empty());

    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    const port_list ports = jarvolt::discoverPorts(jarvolt::bindWmiService, out);
    EXPECT_EQ(ports.comPortCount, 0);
    // A stream position still at 0 means that no line was written.
    EXPECT_EQ(std::ftell(out), 0L);
    std::fclose(out);
    // A failed read of the device id is the only report allowed here; a failing query or
    // enumeration would name another member.
    for (const std::wstring& r : reports) EXPECT_NE(r.find(L".PnPDeviceID"), std::wstring::npos) << r;
    dhToggleExceptions(FALSE);
    dhUninitialize(TRUE);
    dhSetErrorSink(nullptr);
}

// --------------------------------------------------------------- the kit

class Kit : public testing::Test {
  protected:
    // The service is made after the kit is initialised and released before it is shut down.
    // Reporting is left off; a test that wants reports switches it on itself.
    void SetUp() override {
        reports.clear();
        dhSetErrorSink(collect);
        dhInitializeImp(TRUE, FALSE);
        service = standin::make_service({dev(serial_id, "Serial (COM5)")}, rec);
    }
    void TearDown() override {
        service->Release();
        // Releasing the service must bring the count to zero, so a test has to release its own
        // collection and devices before it ends.
        EXPECT_EQ(rec.live_objects, 0);
        dhToggleExceptions(FALSE);
        dhUninitialize(TRUE);
        dhSetErrorSink(nullptr);
    }
    // Returns the single device and stores the collection; the caller owns a reference to both and
    // must release them. It also checks that the end of the enumeration is S_FALSE with the out
    // pointer still null.
    IDispatch* first_device(IDispatch** collection) {
        EXPECT_EQ(dhGetValue(L"%o", collection, service, L".ExecQuery(%S)", L"q"), S_OK);
        IEnumVARIANT* items = nullptr;
        EXPECT_EQ(dhEnumBegin(&items, *collection, nullptr), S_OK);
        IDispatch* device = nullptr;
        EXPECT_EQ(dhEnumNextObject(items, &device), S_OK);
        IDispatch* none = nullptr;
        EXPECT_EQ(dhEnumNextObject(items, &none), S_FALSE);
        EXPECT_EQ(none, nullptr);
        // The device stays usable after its enumerator is gone, because it holds a reference of
        // its own.
        items->Release();
        return device;
    }
    standin::record rec;
    IDispatch* service = nullptr;
};

TEST_F(Kit, NarrowStringIsAKitAllocation) {
    IDispatch* collection = nullptr;
    IDispatch* device = first_device(&collection);
    char* id = nullptr;
    ASSERT_EQ(dhGetValue(L"%s", &id, device, L".PnPDeviceID"), S_OK);
    EXPECT_STREQ(id, serial_id);
    // The length is counted in bytes because the characters are narrow: the id has 34 of them, and
    // SysStringLen, which counts wide characters, would say 17.
    EXPECT_EQ(SysStringByteLen(reinterpret_cast<BSTR>(id)), std::strlen(serial_id));
    SysFreeString(reinterpret_cast<BSTR>(id));
    device->Release();
    collection->Release();
}

TEST_F(Kit, ReportsFailuresOnlyWhenSwitchedOn) {
    IDispatch* collection = nullptr;
    IDispatch* device = first_device(&collection);
    // The address serves only as a recognisable non-null mark and is never read through.
    char* value = reinterpret_cast<char*>(&rec);  // must stay untouched on failure
    EXPECT_EQ(dhGetValue(L"%s", &value, device, L".NoSuchProperty"), DISP_E_UNKNOWNNAME);
    EXPECT_TRUE(reports.empty());
    // The call returns the previous setting, which shows that reporting was off during the first
    // failure.
    EXPECT_EQ(dhToggleExceptions(TRUE), FALSE);
    EXPECT_EQ(dhGetValue(L"%s", &value, device, L".NoSuchProperty"), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(value, reinterpret_cast<char*>(&rec));
    // Only the second failure is reported; the one from before the switch isn't delivered late.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find(L"dhGetValue"), std::wstring::npos);
    EXPECT_NE(reports[0].find(L".NoSuchProperty"), std::wstring::npos);
    // This is the value of DISP_E_UNKNOWNNAME, so the report carries the code as well as the
    // function and the member.
    EXPECT_NE(reports[0].find(L"0x80020006"), std::wstring::npos);
    device->Release();
    collection->Release();
}

TEST_F(Kit, ServerExceptionTextIsReported) {
    // A second service with its own record, so its objects are counted apart from those of the
    // fixture.
    standin::record other;
    IDispatch* svc = standin::make_service({dev(std::nullopt, std::nullopt)}, other);
    dhToggleExceptions(TRUE);
    IDispatch* collection = nullptr;
    // A %s argument is narrow and has to reach the server as wide text, unlike %S, which takes
    // wide text directly.
    ASSERT_EQ(dhGetValue(L"%o", &collection, svc, L".ExecQuery(%s)", "narrow query"), S_OK);
    EXPECT_EQ(other.queries.at(0), L"narrow query");
    IEnumVARIANT* items = nullptr;
    ASSERT_EQ(dhEnumBegin(&items, collection, nullptr), S_OK);
    IDispatch* device = nullptr;
    ASSERT_EQ(dhEnumNextObject(items, &device), S_OK);
    char* id = nullptr;
    // The caller gets E_FAIL and not the general DISP_E_EXCEPTION, while the server's description
    // goes into the report.
    EXPECT_EQ(dhGetValue(L"%s", &id, device, L".PnPDeviceID"), E_FAIL);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find(L"The property could not be read"), std::wstring::npos);
    device->Release();
    items->Release();
    collection->Release();
    svc->Release();
    EXPECT_EQ(other.live_objects, 0);
}

TEST_F(Kit, MalformedMemberIsRefused) {
    dhToggleExceptions(TRUE);
    IDispatch* collection = nullptr;
    // The five calls cover a missing parenthesis, a comma with no argument after it, a second
    // member behind the call, an unknown format letter and a null object.
    EXPECT_EQ(dhGetValue(L"%o", &collection, service, L".ExecQuery(%S", L"x"), E_INVALIDARG);
    EXPECT_EQ(dhGetValue(L"%o", &collection, service, L".ExecQuery(%S,)", L"x"), E_INVALIDARG);
    EXPECT_EQ(dhGetValue(L"%o", &collection, service, L".ExecQuery(%S).Count", L"x"), E_INVALIDARG);
    EXPECT_EQ(dhGetValue(L"%o", &collection, service, L".ExecQuery(%q)", L"x"), E_INVALIDARG);
    EXPECT_EQ(dhGetValue(L"%o", &collection, nullptr, L".ExecQuery(%S)", L"x"), E_INVALIDARG);
    EXPECT_EQ(collection, nullptr);
    EXPECT_EQ(reports.size(), 5u);
    // The member text is rejected before anything is invoked, so not even the well-formed part of
    // it reaches the service.
    EXPECT_TRUE(rec.queries.empty());
}

}  // namespace
