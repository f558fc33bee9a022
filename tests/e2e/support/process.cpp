/*
 * Runs child processes for the tests and holds the small file helpers they share. The constructor
 * spawns the child and starts a reader thread, which splits its standard output into lines_ and
 * sets eof_ at the end; both are guarded by mu_, and cv_ wakes wait_for. The pid and exit status
 * have no lock, as the reader does not touch them. An exit status of 0 or more marks a child that
 * has been reaped, after which it is neither waited for nor signalled by its own pid.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sstream>

extern char **environ;

namespace e2e {

Process::Process(const Options &options)
{
    int out[2] = {-1, -1};
    int in[2] = {-1, -1};
    bool capture = options.stdout_file.empty();
    // Both pipe ends close on exec; the copies that dup2 puts on descriptors 0 and 1 do not carry
    // that flag and stay open. On failure pid_ stays -1, so started() is false.
    if (capture && pipe2(out, O_CLOEXEC) != 0) {
        return;
    }
    if (options.stdin_pipe && pipe2(in, O_CLOEXEC) != 0) {
        if (capture) {
            ::close(out[0]);
            ::close(out[1]);
        }
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (capture) {
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
    }
    if (options.stdin_pipe) {
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    if (!options.stderr_file.empty()) {
        posix_spawn_file_actions_addopen(&fa, 2, options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
    }
    if (!options.cwd.empty()) {
        // File actions run in the order added, so relative output paths above are resolved in the
        // test's folder, not in cwd.
        posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
    }
    // The test's own sockets (a listener it closes to play a vanished server) must not live on
    // in its children.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (options.own_group) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        // Group 0 means a new group numbered like the child's pid, which is why kill(-pid_)
        // reaches it.
        posix_spawnattr_setpgroup(&attr, 0);
    }
    std::vector<char *> argv;
    for (const auto &a : options.argv) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_text(options.env);
    std::vector<char *> envp;
    for (char **e = environ; *e != nullptr; ++e) {
        // A variable the options set replaces the test's own (the first of two would win).
        std::string name(*e, std::strcspn(*e, "="));
        bool replaced = false;
        for (const auto &o : env_text) {
            // Comparing the '=' as well keeps PATH from matching an option such as "PATHX=1".
            replaced = replaced || o.compare(0, name.size() + 1, name + "=") == 0;
        }
        if (replaced) {
            continue;
        }
        envp.push_back(*e);
    }
    for (auto &e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The parent must drop its write end, or the reader would never see the end of the output.
    if (capture) {
        ::close(out[1]);
    }
    if (options.stdin_pipe) {
        ::close(in[0]);
        stdin_fd_ = in[1];
    }
    if (rc != 0) {
        if (capture) {
            ::close(out[0]);
        }
        return;
    }
    pid_ = pid;
    group_ = options.own_group;
    if (capture) {
        // The reader thread owns the descriptor from here and closes it when it finishes.
        reader_ = std::thread([this, fd = out[0]] { read_loop(fd); });
    } else {
        std::lock_guard<std::mutex> lock(mu_);
        // With no reader, wait_for must not sit out its timeout for lines that cannot come.
        eof_ = true;
    }
}

Process::~Process()
{
    if (pid_ > 0 && exit_status_ < 0) {
        stop(SIGKILL, std::chrono::seconds(5));
    }
    if (stdin_fd_ >= 0) {
        ::close(stdin_fd_);
    }
    if (group_ && pid_ > 0) {
        ::kill(-pid_, SIGKILL); // whatever the child started and left behind
    }
    // Something the child started may still hold the pipe: stop reading rather than wait.
    stop_reading_ = true;
    if (reader_.joinable()) {
        reader_.join();
    }
}

void Process::read_loop(int fd)
{
    std::string partial;
    char buf[65536];
    while (!stop_reading_) {
        pollfd p{fd, POLLIN, 0};
        // The 100 ms limit lets the loop notice stop_reading_ while the pipe is silent, so the
        // destructor's join ends.
        int ready = ::poll(&p, 1, 100);
        if (ready == 0 || (ready < 0 && errno == EINTR)) {
            continue;
        }
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        partial.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        std::vector<std::string> got;
        for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
            got.push_back(partial.substr(start, nl - start));
        }
        // Keeps the unfinished rest for the next read: "ab\ncd" and then "e\n" give the lines "ab"
        // and "cde".
        partial.erase(0, start);
        if (!got.empty()) {
            std::lock_guard<std::mutex> lock(mu_);
            for (auto &l : got) {
                lines_.push_back(std::move(l));
            }
            cv_.notify_all();
        }
    }
    ::close(fd);
    std::lock_guard<std::mutex> lock(mu_);
    // Text after the last LF still counts as a line. It is added under the same lock as eof_, so a
    // waiter sees both together.
    if (!partial.empty()) {
        lines_.push_back(partial);
    }
    eof_ = true;
    cv_.notify_all();
}

std::vector<std::string> Process::lines() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
}

bool Process::wait_for(const std::function<bool(const std::vector<std::string> &)> &pred,
                       std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mu_);
    // pred runs with mu_ held, so it must use its argument and not call lines() on this object,
    // which would lock again.
    cv_.wait_for(lock, timeout, [&] { return pred(lines_) || eof_; });
    // Asked once more, because the wait may have ended through the end of output or the timeout.
    return pred(lines_);
}

void Process::write_stdin(const std::string &text)
{
    if (stdin_fd_ < 0) {
        return;
    }
    size_t off = 0;
    while (off < text.size()) {
        // A pipe may take part of the text, so the rest is sent in further writes; an error drops
        // it silently.
        ssize_t n = ::write(stdin_fd_, text.data() + off, text.size() - off);
        if (n <= 0) {
            return;
        }
        off += static_cast<size_t>(n);
    }
}

bool Process::exited()
{
    if (pid_ <= 0) {
        return true;
    }
    if (exit_status_ >= 0) {
        return true;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // A child ended by SIGKILL (9) gives 137.
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }
    return false;
}

bool Process::wait_exit(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exited()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int Process::signal(int sig)
{
    // After reaping, the system may give the pid to another process, hence the check of
    // exit_status_.
    return pid_ > 0 && exit_status_ < 0 ? ::kill(group_ ? -pid_ : pid_, sig) : -1;
}

int Process::stop(int sig, std::chrono::milliseconds timeout)
{
    if (pid_ <= 0) {
        return -1;
    }
    if (exit_status_ >= 0) {
        return exit_status_;
    }
    ::kill(group_ ? -pid_ : pid_, sig);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(group_ ? -pid_ : pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_status_;
}

int run(const std::vector<std::string> &argv, std::string *out, std::chrono::milliseconds timeout)
{
    Process p(Process::Options{argv, "", "", false});
    if (!p.started()) {
        return -1;
    }
    // The output ends when the process does.
    p.wait_for([](const std::vector<std::string> &) { return false; }, timeout);
    // A child that has already ended keeps its own exit status, since the signal no longer affects
    // it; one still running gives 137.
    int status = p.stop(SIGKILL, std::chrono::milliseconds(100));
    std::string text;
    for (const auto &l : p.lines()) {
        // The result ends in LF even when the command's last line did not.
        text += l + "\n";
    }
    if (out != nullptr) {
        *out = text;
    }
    return status;
}

std::string build_path(const std::string &relative)
{
    return std::string(GPS_BUILD_DIR) + "/" + relative;
}

std::string data_path(const std::string &relative)
{
    return std::string(GPS_TEST_DATA_DIR) + "/" + relative;
}

std::string make_temp_dir()
{
    // mkdtemp writes the name into the array, so it cannot be a constant string.
    char tmpl[] = "/tmp/gps-e2e-XXXXXX";
    char *d = mkdtemp(tmpl);
    return d != nullptr ? std::string(d) : std::string();
}

void remove_unless_failed(const std::string &dir)
{
    // The prefix test limits the recursive removal to folders named as make_temp_dir names them;
    // an empty name, its failure result, is skipped too.
    if (dir.empty() || dir.rfind("/tmp/gps-e2e-", 0) != 0) {
        return;
    }
    if (::testing::Test::HasFailure()) {
        std::fprintf(stderr, "e2e: the files of the failed test are in %s\n", dir.c_str());
        return;
    }
    std::error_code ignored;
    // The error_code form reports failure without throwing, which matters as HostTest calls this
    // from its destructor.
    std::filesystem::remove_all(dir, ignored);
}

std::string read_file(const std::string &path)
{
    // A file that cannot be opened gives an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &content)
{
    // The temporary stream closes at the end of the statement, so a process started next reads the
    // full content. Missing folders are not created.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

} // namespace e2e
