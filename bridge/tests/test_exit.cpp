// A process that ends with a device open ends cleanly.  Child processes
// (exit_child) load libfifolynx.so, open the emulated FT601 that this
// program's rig serves, leave a read in flight on an empty chip, a
// notification callback running, or the bridge's ring full, and then call
// exit() or dlclose() and exit() with the device open.  Each must end
// promptly with its own status and without std::terminate, and the next
// process must open the device and read a new burst whole and in order.
//
// Unloading: dlclose tears the session down and unloads the library until a
// thread that may outlive that teardown has started; from then on the
// library stays and the teardown runs at exit.  Exit from inside the library
// (its log stream calling exit()): the process still ends promptly, and the
// session is left to the system.
#include "shared_testbed.hpp"
#include "fifolynx/emu/models.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace rig_common;
using clock_type = std::chrono::steady_clock;

std::string library_path;
std::string child_path;

// One child process with its stdin and stdout on pipes and its stderr in a file.
class child {
  public:
    explicit child(std::vector<std::string> args) {
        int in[2] = {-1, -1};
        int out[2] = {-1, -1};
        err_ = std::tmpfile();
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || !err_) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(::fileno(err_), 2);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~child() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (to_ >= 0) ::close(to_);
        if (from_ >= 0) ::close(from_);
        if (err_) std::fclose(err_);
    }
    child(const child&) = delete;
    child& operator=(const child&) = delete;

    // Waits (generously) for a line on the child's stdout; false at its end or the deadline.
    bool expect_line(const std::string& wanted, std::chrono::seconds limit = 30s) {
        const auto deadline = clock_type::now() + limit;
        for (;;) {
            for (size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
                const std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                out_ += line + "\n";
                if (line == wanted) return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
            if (left.count() <= 0) return false;
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char chunk[512];
            const ssize_t n = ::read(from_, chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    void send(const std::string& line) { (void)!::write(to_, (line + "\n").data(), line.size() + 1); }

    // Waits up to `limit` for the end; the exit status, or none (a signal, or still running: then killed).
    std::optional<int> finish(std::chrono::seconds limit = 30s) {
        const auto deadline = clock_type::now() + limit;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (clock_type::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(2ms);
        }
        status_ = status;
        // What it wrote last (the report after the library's teardown).
        char chunk[512];
        for (ssize_t n; (n = ::read(from_, chunk, sizeof chunk)) > 0;) buffer_.append(chunk, static_cast<size_t>(n));
        if (!WIFEXITED(status)) return std::nullopt;
        return WEXITSTATUS(status);
    }
    bool signalled() const { return status_ && WIFSIGNALED(*status_); }
    std::string output() const { return out_ + buffer_; }
    std::string errors() const {
        std::string text;
        std::rewind(err_);
        char chunk[512];
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, err_)) > 0;) text.append(chunk, n);
        return text;
    }
    bool started() const { return pid_ > 0; }
    // Output and errors, for a failure's message.
    std::string all() const { return output() + errors(); }

  private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::FILE* err_ = nullptr;
    std::string buffer_;
    std::string out_;
    std::optional<int> status_;
};

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 13 % 251);
    return out;
}

// Adds `value` to an environment variable (":"-separated) for the object's
// lifetime; nothing for a null value.
class scoped_env {
  public:
    scoped_env(const char* name, const char* value) : name_(name) {
        if (!value) return;
        const char* old = std::getenv(name);
        if (old) old_ = old;
        const std::string next = old_ ? *old_ + ":" + value : std::string(value);
        ::setenv(name, next.c_str(), 1);
        set_ = true;
    }
    ~scoped_env() {
        if (!set_) return;
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
    bool set_ = false;
};

// What the sanitizers and the C++ runtime write when a process goes wrong.
void expect_no_reports(const std::string& errors) {
    for (const char* report :
         {"terminate called", "AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error"})
        EXPECT_EQ(errors.find(report), std::string::npos) << errors;
}

// The number in the child's line "<prefix> N", or none.
std::optional<unsigned> number_after(const std::string& output, const std::string& prefix) {
    std::smatch m;
    if (!std::regex_search(output, m, std::regex(prefix + " ([0-9]+)"))) return std::nullopt;
    return static_cast<unsigned>(std::stoul(m[1]));
}

// Another process opens the device and gets a burst whole and in order.
void next_process_reads_a_burst(
    const std::function<std::unique_ptr<child>(const std::string&, const std::string&)>& start,
    emu::ft60x_model& model) {
    const size_t burst = 300'000;
    auto next = start("receive", std::to_string(burst));
    ASSERT_TRUE(next->expect_line("opened")) << next->all();
    model.inject(0, pattern(burst));
    EXPECT_TRUE(next->expect_line("received " + std::to_string(burst), 60s)) << next->all();
    EXPECT_EQ(next->finish(), std::optional<int>(0)) << next->errors();
}

struct exit_case {
    const char* name;
    const char* state;   // read, notify, ring
    const char* ending;  // exit, dlclose
    int status;
};

class process_exit : public ::testing::TestWithParam<exit_case> {
  protected:
    void SetUp() override { chip = std::make_unique<plugged<emu::ft60x_model>>(std::make_shared<emu::ft60x_model>()); }
    std::unique_ptr<child> start(const std::string& mode, const std::string& last) {
        return std::make_unique<child>(
            std::vector<std::string>{child_path, library_path, std::to_string(chip->loc_id), mode, last});
    }
    std::unique_ptr<plugged<emu::ft60x_model>> chip;
};

TEST_P(process_exit, ends_with_its_status_and_the_next_process_reads_a_whole_burst) {
    const exit_case& c = GetParam();
    auto ending = start(c.state, c.ending);
    ASSERT_TRUE(ending->started());
    ASSERT_TRUE(ending->expect_line("opened")) << ending->output() << ending->errors();
    const std::string state = c.state;
    // More than the ring holds; the rest waits in the chip.
    if (state == "ring") chip->model->inject(0, pattern(3 * 65535));
    ASSERT_TRUE(ending->expect_line("ready")) << ending->output() << ending->errors();
    if (state == "read") {
        ASSERT_TRUE(chip->wait_in_flight(0x82, 1, 20s)) << "the read never went out";
    } else if (state == "notify") {
        chip->model->inject(0, pattern(100));
        ASSERT_TRUE(ending->expect_line("callback")) << ending->output() << ending->errors();
    }

    const auto asked = clock_type::now();
    ending->send("end");
    const std::optional<int> status = ending->finish();
    const auto took = clock_type::now() - asked;
    EXPECT_EQ(status, std::optional<int>(c.status))
        << (ending->signalled() ? "killed by a signal\n" : "") << ending->output() << ending->errors();
    EXPECT_EQ(ending->errors().find("terminate called"), std::string::npos) << ending->errors();
    // Within one pipe time-out (5 s) at most: nothing waits for the chip.
    EXPECT_LT(took, 5s);

    // The next process: opens the device, gets a new burst whole and in order.
    const size_t burst = 300'000;
    auto next = start("receive", std::to_string(burst));
    ASSERT_TRUE(next->expect_line("opened")) << next->output() << next->errors();
    chip->model->inject(0, pattern(burst));
    EXPECT_TRUE(next->expect_line("received " + std::to_string(burst), 60s)) << next->output() << next->errors();
    EXPECT_EQ(next->finish(), std::optional<int>(0)) << next->errors();
}

// exit() while another thread lists, opens and closes the device: the
// session's teardown at exit meets calls already inside FT_Create,
// FT_CreateDeviceInfoList or FT_Close.  Each child exits at a different point
// of that thread's round; every one must end with its own status, promptly,
// with nothing reported by the sanitizers, and the next process must still
// get a whole burst.
TEST(exit_during_calls, exit_while_a_thread_opens_and_closes_ends_cleanly) {
    plugged<emu::ft60x_model> chip(std::make_shared<emu::ft60x_model>());
    const auto start = [&](const std::string& mode, const std::string& last) {
        return std::make_unique<child>(
            std::vector<std::string>{child_path, library_path, std::to_string(chip.loc_id), mode, last});
    };
    for (unsigned round = 0; round < 40; ++round) {
        SCOPED_TRACE("child " + std::to_string(round));
        auto ending = start("churn", std::to_string(round * 150 % 4000));
        ASSERT_TRUE(ending->started());
        ASSERT_TRUE(ending->expect_line("ready")) << ending->output() << ending->errors();
        const auto asked = clock_type::now();
        ending->send("end");
        const std::optional<int> status = ending->finish();
        const auto took = clock_type::now() - asked;
        EXPECT_EQ(status, std::optional<int>(3))
            << (ending->signalled() ? "killed by a signal\n" : "") << ending->output() << ending->errors();
        const std::string errors = ending->errors();
        for (const char* report : {"terminate called", "AddressSanitizer", "ThreadSanitizer", "runtime error"})
            EXPECT_EQ(errors.find(report), std::string::npos) << errors;
        EXPECT_LT(took, 5s);
        if (HasFailure()) break;
    }
    const size_t burst = 300'000;
    auto next = start("receive", std::to_string(burst));
    ASSERT_TRUE(next->expect_line("opened")) << next->output() << next->errors();
    chip.model->inject(0, pattern(burst));
    EXPECT_TRUE(next->expect_line("received " + std::to_string(burst), 60s)) << next->output() << next->errors();
    EXPECT_EQ(next->finish(), std::optional<int>(0)) << next->errors();
}

// The dlclose endings below come after a callback or a filler started: the
// library stays loaded (the child checks).
INSTANTIATE_TEST_SUITE_P(endings, process_exit,
                         ::testing::Values(exit_case{"exit_with_a_read_in_flight", "read", "exit", 3},
                                           exit_case{"exit_with_a_callback_running", "notify", "exit", 3},
                                           exit_case{"exit_with_the_ring_full", "ring", "exit", 3},
                                           exit_case{"exit_from_inside_a_callback", "notify", "callback", 5},
                                           exit_case{"dlclose_with_a_callback_running", "notify", "dlclose", 4},
                                           exit_case{"dlclose_with_the_ring_full", "ring", "dlclose", 4}),
                         [](const ::testing::TestParamInfo<exit_case>& info) { return std::string(info.param.name); });

// dlclose: the session's teardown and an unloaded library while no thread of
// the library may outlive the teardown; after a notification thread or a
// filler started, a library that stays, and the teardown at exit.
struct unload_case {
    const char* name;
    const char* state;  // closed, open, callback, port (see exit_child)
    bool unloads;
};

class unloading : public ::testing::TestWithParam<unload_case> {};

TEST_P(unloading, dlclose_tears_down_until_a_thread_may_outlive_it) {
    const unload_case& c = GetParam();
    plugged<emu::ft60x_model> chip(std::make_shared<emu::ft60x_model>());
    const auto start = [&](const std::string& mode, const std::string& last) {
        return std::make_unique<child>(
            std::vector<std::string>{child_path, library_path, std::to_string(chip.loc_id), mode, last});
    };
    auto loaded = start("unload", c.state);
    ASSERT_TRUE(loaded->started());
    ASSERT_TRUE(loaded->expect_line("opened")) << loaded->all();
    if (std::string(c.state) == "callback") {
        chip.model->inject(0, pattern(100));
        ASSERT_TRUE(loaded->expect_line("callback")) << loaded->all();
    }
    ASSERT_TRUE(loaded->expect_line("ready")) << loaded->all();
    const size_t before_dlclose = loaded->output().size();
    loaded->send("end");
    ASSERT_TRUE(loaded->expect_line(c.unloads ? "unloaded" : "still loaded")) << loaded->all();
    const std::string at_dlclose = loaded->output().substr(before_dlclose);
    if (c.unloads) {
        // The teardown ran: its goodbye line, and every thread it started is gone.
        EXPECT_NE(at_dlclose.find("Session Deinit\r"), std::string::npos) << loaded->all();
        ASSERT_TRUE(loaded->expect_line("threads after dlclose 0")) << loaded->all();
        // The device is free while the process lives on.
        next_process_reads_a_burst(start, *chip.model);
        loaded->send("end");
        EXPECT_TRUE(loaded->expect_line("reopened")) << loaded->all();
        EXPECT_EQ(loaded->finish(), std::optional<int>(0)) << loaded->all();
    } else {
        EXPECT_EQ(at_dlclose.find("Session Deinit"), std::string::npos) << loaded->all();
        loaded->send("end");
        // The teardown at exit, with the notification thread's or the
        // filler's code still mapped.
        EXPECT_EQ(loaded->finish(), std::optional<int>(4))
            << (loaded->signalled() ? "killed by a signal\n" : "") << loaded->all();
        EXPECT_NE(loaded->output().find("Session Deinit\r"), std::string::npos) << loaded->all();
        EXPECT_EQ(number_after(loaded->output(), "library threads"), std::optional<unsigned>(0)) << loaded->all();
    }
    expect_no_reports(loaded->errors());
}

INSTANTIATE_TEST_SUITE_P(states, unloading,
                         ::testing::Values(unload_case{"after_the_device_was_closed", "closed", true},
                                           unload_case{"with_the_device_open", "open", true},
                                           unload_case{"after_a_callback_ran", "callback", false},
                                           unload_case{"after_a_port_was_opened_and_closed", "port", false}),
                         [](const ::testing::TestParamInfo<unload_case>& info) {
                             return std::string(info.param.name);
                         });

// exit() from inside the library: the child's log stream calls exit() while
// the library writes to it, or holds another thread there for ever while
// the main thread exits.  The process ends promptly with its own status; the
// session is left to the system (its threads still run after the exit-time
// teardown) exactly when a thread is inside, and destroyed otherwise.
struct inside_case {
    const char* name;
    const char* ending;  // create, read, openport, params, stuck, signal, none (see exit_child)
    int status;
    bool session_left;
    bool device_open;  // when the process ends
};

class exit_inside : public ::testing::TestWithParam<inside_case> {};

TEST_P(exit_inside, ends_promptly_and_leaves_the_session_only_to_a_thread_inside) {
    const inside_case& c = GetParam();
    plugged<emu::ft60x_model> chip(std::make_shared<emu::ft60x_model>());
    const auto start = [&](const std::string& mode, const std::string& last) {
        return std::make_unique<child>(
            std::vector<std::string>{child_path, library_path, std::to_string(chip.loc_id), mode, last});
    };
    const bool by_signal = std::string(c.ending) == "signal";
    // ThreadSanitizer would report the handler's exit() as a call that is
    // not safe in a signal handler: that is the point of the case.
    const scoped_env tsan("TSAN_OPTIONS", by_signal ? "report_signal_unsafe=0" : nullptr);
    auto ending = start("log", c.ending);
    ASSERT_TRUE(ending->started());
    ASSERT_TRUE(ending->expect_line("ready")) << ending->all();
    if (by_signal) {
        ASSERT_TRUE(chip.wait_in_flight(0x82, 1, 20s)) << "the read never went out";
    }
    const auto asked = clock_type::now();
    ending->send("end");
    const std::optional<int> status = ending->finish(20s);
    const auto took = clock_type::now() - asked;
    EXPECT_EQ(status, std::optional<int>(c.status))
        << (ending->signalled() ? "killed by a signal\n" : "") << "took "
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n"
        << ending->all();
    // The teardown's wait for calls inside is bounded (about 1.5 s).
    EXPECT_LT(took, 5s);
    expect_no_reports(ending->errors());
    const std::optional<unsigned> left = number_after(ending->output(), "library threads");
    ASSERT_TRUE(left) << "no report after the teardown\n" << ending->all();
    if (c.session_left) {
        EXPECT_GT(*left, 0u) << "the session was destroyed\n" << ending->all();
        EXPECT_EQ(ending->output().find("Session Deinit"), std::string::npos) << ending->all();
    } else {
        EXPECT_EQ(*left, 0u) << "the session was not destroyed\n" << ending->all();
        EXPECT_NE(ending->output().find("Session Deinit\r"), std::string::npos) << ending->all();
    }
    // Not after a process that left its session with the device open: the
    // rig may then keep that process's claims for a long time (it learns of
    // a dead client only from umockdev, which may not see the client's file
    // closed while the client's requests are parked), where usbfs releases
    // them as the file closes.
    if (!(c.session_left && c.device_open)) next_process_reads_a_burst(start, *chip.model);
}

INSTANTIATE_TEST_SUITE_P(
    endings, exit_inside,
    ::testing::Values(inside_case{"from_the_log_stream_in_FT_Create", "create", 6, true, false},
                      inside_case{"from_the_log_stream_in_FT_ReadPipe", "read", 6, true, true},
                      inside_case{"from_the_log_stream_in_openPort", "openport", 6, true, false},
                      inside_case{"from_the_log_stream_in_FT_SetTransferParams", "params", 6, true, false},
                      inside_case{"while_another_thread_is_held_in_the_log_stream", "stuck", 3, true, false},
                      inside_case{"from_a_signal_handler_in_FT_ReadPipe", "signal", 7, true, true},
                      inside_case{"with_nothing_inside", "none", 3, false, true}),
    [](const ::testing::TestParamInfo<inside_case>& info) { return std::string(info.param.name); });

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s LIBFIFOLYNX EXIT_CHILD\n", argv[0]);
        return 2;
    }
    library_path = argv[1];
    child_path = argv[2];
    return RUN_ALL_TESTS();
}
