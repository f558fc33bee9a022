// A child process of an end-to-end test: started from argv, its standard output collected as
// lines, ended by its pid.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

class Process {
  public:
    struct Options {
        std::vector<std::string> argv;
        std::string cwd;              // empty: the test's
        std::string stderr_file;      // empty: the test's standard error
        bool stdin_pipe = false;      // write_stdin feeds it; otherwise /dev/null
        std::string stdout_file;      // set: standard output goes there, lines() stays empty
        bool own_group = false;       // a process group of its own: stop() signals the group, so
                                      // that what it started itself ends with it
        std::vector<std::string> env; // "NAME=value" added to the test's environment
    };

    explicit Process(const Options &options);
    ~Process(); // ends the process (SIGKILL) if it still runs
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    std::vector<std::string> lines() const;
    // Waits until pred holds for the lines read so far (or the output ends, or the timeout).
    bool wait_for(const std::function<bool(const std::vector<std::string> &)> &pred,
                  std::chrono::milliseconds timeout);
    void write_stdin(const std::string &text);

    // Sends sig and waits for the end; after the timeout SIGKILL. The exit status, or 128 + the
    // signal that ended it.
    int stop(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    int signal(int sig);                               // just sends it
    bool exited();                                     // reaps it when it has ended
    bool wait_exit(std::chrono::milliseconds timeout); // true when it ended within the timeout
    int exit_status() const { return exit_status_; }

  private:
    void read_loop(int fd);

    pid_t pid_ = -1;
    bool group_ = false;
    std::atomic<bool> stop_reading_{false};
    int stdin_fd_ = -1;
    int exit_status_ = -1;
    std::thread reader_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool eof_ = false;
};

// Runs a command to its end and returns its exit status and standard output.
int run(const std::vector<std::string> &argv, std::string *out,
        std::chrono::milliseconds timeout = std::chrono::seconds(20));

std::string build_path(const std::string &relative); // under GPS_BUILD_DIR
std::string data_path(const std::string &relative);  // under GPS_TEST_DATA_DIR
std::string make_temp_dir();
// Removes a test's folder, unless the test failed: then it stays for a look at the logs.
void remove_unless_failed(const std::string &dir);
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);

} // namespace e2e
