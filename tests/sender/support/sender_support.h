// Shared helpers of the sender tests: receiver captures, an independent reference of what the
// sender must make of them, recorder records and push requests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nvr_host.h"

namespace sender_test {

// The capture files in data/nmea.
std::vector<std::string> capture_paths();
std::string capture_name(const std::string &path);
// A capture as a receiver would send it: "#" comment lines left out, every line end CR LF.
std::string receiver_stream(const std::string &path);

// Whether h is an RMC header: "$", two upper-case letters (the talker), "RMC".
bool is_rmc_header(const std::string &h);

// The RMC sentences (without CR LF) the stream holds by the intake's rules, in order, worked
// out by lines ending in CR LF or CR CR LF: a sentence is the end of a line from its last "$",
// "!" or NUL, when that is the "$" of an RMC header and the text from it is at most 120
// characters.
std::vector<std::string> reference_sentences(const std::string &stream);

// The position-data event (the printf format of the event) for an item "id,sentence", or nothing
// when the item must be refused (FAA mode "N" or unknown included); worked out independently of
// the module's parser.
struct reference_fix {
    std::string id;
    double lon;
    double lat;
    std::string time;
    double speed;
    double direction;
    double altitude;
};
std::optional<reference_fix> reference_parse(const std::string &item, const std::string &century);
std::string reference_event(const reference_fix &fix, int64_t now);

// A zeroed recorder record with the given identifier.
std::unique_ptr<nvr_host> make_host(const std::string &id);

// Push requests as the platform builds them: addresses of the command text, the host record and
// the reply buffer and size.
std::string raw_push_request(const void *cmd, int32_t cmd_size, const nvr_host *host);
std::string command_push_request(const std::string &command, char *ret, int32_t ret_buf_size,
                                 int32_t *ret_size);

// Reads the whole file, or "" when it is missing.
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);

} // namespace sender_test

#include "os_support.h"

namespace sender_test {

// Holds one side of a read-write lock until release() or the end of the scope, so that a failed
// assertion never leaves the worker or an update thread waiting for ever.
class HeldLock {
  public:
    // Either side, taken here and released later: beyond what the lock analysis follows.
    HeldLock(os_rwlock_t *lock, bool write) OS_NO_THREAD_SAFETY_ANALYSIS : lock_(lock)
    {
        if (write) {
            os_rwlock_wrlock(lock_);
        } else {
            os_rwlock_rdlock(lock_);
        }
    }
    ~HeldLock() { release(); }
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;
    void release() OS_NO_THREAD_SAFETY_ANALYSIS
    {
        if (lock_ != nullptr) {
            os_rwlock_unlock(lock_);
            lock_ = nullptr;
        }
    }

  private:
    os_rwlock_t *lock_;
};

} // namespace sender_test
