// A process that ends with a device open ends cleanly.  Child processes
// (exit_child) load libfifolynx.so, open the emulated FT601 that this
// program's rig serves, leave a read in flight on an empty chip, a
// notification callback running, or the bridge's ring full, and then call
// exit() or dlclose() and exit() with the device open.  Each must end
// promptly with its own status and without std::terminate, and the next
// process must open the device and read a new burst whole and in order.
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
#include <optional>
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

INSTANTIATE_TEST_SUITE_P(endings, process_exit,
                         ::testing::Values(exit_case{"exit_with_a_read_in_flight", "read", "exit", 3},
                                           exit_case{"exit_with_a_callback_running", "notify", "exit", 3},
                                           exit_case{"exit_with_the_ring_full", "ring", "exit", 3},
                                           exit_case{"exit_from_inside_a_callback", "notify", "callback", 5},
                                           exit_case{"dlclose_with_a_read_in_flight", "read", "dlclose", 4},
                                           exit_case{"dlclose_with_a_callback_running", "notify", "dlclose", 4},
                                           exit_case{"dlclose_with_the_ring_full", "ring", "dlclose", 4}),
                         [](const ::testing::TestParamInfo<exit_case>& info) { return std::string(info.param.name); });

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
