// Who may open the map from another desk: a users file of password hashes (libsodium's
// crypto_pwhash_str, Argon2id), sessions held by a cookie, and a gate that slows whoever keeps
// guessing.
//
// The users file has a line per user, "NAME:HASH"; lines starting with '#' and blank lines are
// skipped. `gps-map passwd` writes it (write_user).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace gps_map {

// libsodium's start; false when it cannot start (no entropy source).
bool login_crypto_ready();

// A user name: 1 to 64 of letters, digits, '.', '_', '-', '@'.
bool valid_user_name(const std::string &name);

class Users {
  public:
    bool load(const std::string &path, std::string *error);
    // Checks the password against the user's hash; an unknown user costs the same time as a
    // known one, so that the answer's delay tells nothing.
    bool check(const std::string &user, const std::string &password) const;
    size_t size() const { return hashes_.size(); }

  private:
    std::map<std::string, std::string> hashes_;
    std::string dummy_; // a hash to check unknown users against
};

// Sets (adds or replaces) the user's line, the file rewritten whole (a temporary file renamed
// over it) with mode 0600. The password is hashed here and never written.
bool write_user(const std::string &path, const std::string &user, const std::string &password, std::string *error);

// Sessions: a random token per login, kept as its hash only; at most max sessions (the oldest
// goes first), each for ttl.
class Sessions {
  public:
    Sessions(size_t max, std::chrono::seconds ttl) : max_(max), ttl_(ttl) {}
    std::string open(const std::string &user, std::chrono::steady_clock::time_point now); // the token
    std::optional<std::string> user_of(const std::string &token, std::chrono::steady_clock::time_point now);
    void close(const std::string &token);
    std::chrono::seconds ttl() const { return ttl_; }

  private:
    struct Session {
        std::string user;
        std::chrono::steady_clock::time_point expires;
        uint64_t serial;
    };
    static std::string digest(const std::string &token);
    const size_t max_;
    const std::chrono::seconds ttl_;
    std::mutex mu_;
    std::map<std::string, Session> by_digest_;
    uint64_t serial_ = 0;
};

// After a failed login, the client's address waits before its next attempt is even checked:
// 1 s after the first failure, doubling with each further one up to 60 s; a success clears it.
// Only one password is checked at a time (a check costs about 64 MB and a tenth of a second).
class LoginGate {
  public:
    struct Counters {
        uint64_t ok = 0, failed = 0, throttled = 0;
    };
    // Seconds to wait (> 0: the attempt is refused, counted as throttled), or 0: go on.
    int64_t wait_for(const std::string &address, std::chrono::steady_clock::time_point now);
    // Returns the failures in a row of that address.
    uint64_t failed(const std::string &address, std::chrono::steady_clock::time_point now);
    void succeeded(const std::string &address);
    Counters counters() const;
    std::mutex &check_mutex() { return check_mu_; }

  private:
    struct Record {
        uint64_t failures = 0;
        std::chrono::steady_clock::time_point next_allowed{};
    };
    static constexpr size_t MAX_ADDRESSES = 4096;
    mutable std::mutex mu_;
    std::mutex check_mu_;
    std::map<std::string, Record> by_address_;
    Counters counters_;
};

} // namespace gps_map
