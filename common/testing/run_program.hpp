// For the tests of the command-line tools: runs a program to its end and
// keeps its exit status and what it wrote to stdout and stderr.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace fifolynx::tool_test {

struct outcome {
    int status = -1;  // the exit status; -1 when the program did not exit (or could not be started)
    std::string out;
    std::string err;
};

namespace detail {

struct file_closer {
    void operator()(FILE* file) const { std::fclose(file); }
};
using temp_file = std::unique_ptr<FILE, file_closer>;

inline std::string read_back(FILE* file) {
    std::rewind(file);
    std::string text;
    std::array<char, 4096> buf{};
    for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), file)) > 0;) text.append(buf.data(), n);
    return text;
}

}  // namespace detail

// Runs argv[0] (searched on PATH when it has no slash) with argv and waits
// for it. stdout and stderr go to files, so neither pipe can fill while the
// other is read.
inline outcome run_program(std::vector<std::string> argv) {
    outcome result;
    const detail::temp_file out(std::tmpfile());
    const detail::temp_file err(std::tmpfile());
    if (!out || !err || argv.empty()) return result;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(::fileno(out.get()), 1);
        ::dup2(::fileno(err.get()), 2);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    result.out = detail::read_back(out.get());
    result.err = detail::read_back(err.get());
    return result;
}

}  // namespace fifolynx::tool_test
