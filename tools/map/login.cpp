/*
 * Keeps the users file, the open sessions and the waits after failed logins. write_user() puts a
 * password hash into the file, Users::load() reads the hashes into memory and Users::check() tests
 * a password against them. Sessions hands out a token and later finds the user by the token's
 * digest. LoginGate counts failures by address: wait_for() belongs before a password check, and
 * failed() or succeeded() after it. Sessions and LoginGate each lock a mutex of their own and take
 * the current time from the caller.
 */
#include "login.h"

#include <sodium.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace gps_map {

bool login_crypto_ready()
{
    // sodium_init() gives 0 the first time and 1 when the library is already started; only a
    // negative value is a failure.
    return sodium_init() >= 0;
}

bool valid_user_name(const std::string &name)
{
    // The characters allowed below leave out ':', which ends the name in a users file line, and
    // '#', which starts a comment there.
    if (name.empty() || name.size() > 64) {
        return false;
    }
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == '-' || c == '@';
        if (!ok) {
            return false;
        }
    }
    return true;
}

namespace {

bool hash_password(const std::string &password, std::string *hash)
{
    // The text written here carries its own random salt and cost limits, so a later check needs
    // nothing else, and hashing the same password twice gives different texts.
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
        return false;
    }
    *hash = out;
    return true;
}

// The lines of a users file: (name, hash) or, for a line that is neither, the line itself.
bool read_lines(const std::string &path, std::vector<std::string> *lines, std::string *error)
{
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read the users file " + path;
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        // A file with CRLF line ends would otherwise leave a carriage return at the end of each
        // hash.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines->push_back(line);
    }
    return true;
}

} // namespace

bool Users::load(const std::string &path, std::string *error)
{
    std::vector<std::string> lines;
    if (!read_lines(path, &lines, error)) {
        return false;
    }
    size_t number = 0;
    for (const std::string &line : lines) {
        ++number;
        if (line.empty() || line[0] == '#') {
            continue;
        }
        size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        std::string hash = colon == std::string::npos ? "" : line.substr(colon + 1);
        // Without a colon, name holds the whole line, so the colon is tested on its own. The
        // length limit is the size of the buffer hash_password() fills, which includes the closing
        // NUL.
        if (colon == std::string::npos || !valid_user_name(name) || hash.rfind("$argon2", 0) != 0 ||
            hash.size() >= crypto_pwhash_STRBYTES) {
            *error = path + ":" + std::to_string(number) + ": not NAME:HASH as `gps-map passwd` writes it";
            return false;
        }
        // A name that stands in the file twice keeps its last hash.
        hashes_[name] = hash;
    }
    if (hashes_.empty()) {
        *error = "the users file " + path + " names no user (add one with `gps-map passwd`)";
        return false;
    }
    // Made with the same cost limits as the hashes of write_user(), so that check() does like work
    // for a known and an unknown user.
    if (!hash_password("no user has this password: it only takes the time of a check", &dummy_)) {
        *error = "cannot hash a password (out of memory?)";
        return false;
    }
    return true;
}

bool Users::check(const std::string &user, const std::string &password) const
{
    auto it = hashes_.find(user);
    const std::string &hash = it != hashes_.end() ? it->second : dummy_;
    // The hash is verified whether or not the user was found; returning early for an unknown one
    // would show in the time taken.
    bool ok = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
    // An unknown user is refused even when the password happens to match dummy_.
    return ok && it != hashes_.end();
}

bool write_user(const std::string &path, const std::string &user, const std::string &password, std::string *error)
{
    if (!valid_user_name(user)) {
        *error = "a user name is 1 to 64 of letters, digits, '.', '_', '-' and '@'";
        return false;
    }
    std::string hash;
    if (!hash_password(password, &hash)) {
        *error = "cannot hash the password (out of memory?)";
        return false;
    }
    std::vector<std::string> lines;
    std::error_code ec;
    if (std::filesystem::exists(path, ec) && !read_lines(path, &lines, error)) {
        return false;
    }
    bool replaced = false;
    for (std::string &line : lines) {
        // The colon is part of the match, so that "bob" does not replace the line of "bobby".
        // Comments and the lines of other users keep their places.
        if (line.rfind(user + ":", 0) == 0) {
            line = user + ":" + hash;
            replaced = true;
        }
    }
    if (!replaced) {
        lines.push_back(user + ":" + hash);
    }
    const std::string tmp = path + ".tmp";
    // The umask belongs to the whole process, so both ways out of the block below put it back.
    // With 077 a new file is closed to group and others from the start.
    mode_t old = umask(077);
    {
        std::ofstream out(tmp, std::ios::trunc);
        for (const std::string &line : lines) {
            out << line << '\n';
        }
        // Flushing before the test brings a failed write to light while the users file is still
        // untouched.
        out.flush();
        if (!out) {
            umask(old);
            std::remove(tmp.c_str());
            *error = "cannot write " + tmp;
            return false;
        }
    }
    umask(old);
    // A temporary file left from an earlier run keeps its old mode when it is truncated; the umask
    // only affects a file being created.
    chmod(tmp.c_str(), 0600);
    // The temporary file lies in the same directory, so the rename replaces the old file in one
    // step and a reader does not meet a half-written one.
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        *error = "cannot replace " + path;
        return false;
    }
    return true;
}

std::string Sessions::digest(const std::string &token)
{
    // The digest has no key and no salt, so the same token gives the same map key in open(),
    // user_of() and close().
    unsigned char h[crypto_generichash_BYTES];
    crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char *>(token.data()), token.size(), nullptr, 0);
    return std::string(reinterpret_cast<const char *>(h), sizeof h);
}

std::string Sessions::open(const std::string &user, std::chrono::steady_clock::time_point now)
{
    unsigned char raw[32];
    randombytes_buf(raw, sizeof raw);
    // 32 random bytes make 64 hex digits, plus one place for the NUL. user_of() relies on the
    // length of 64.
    char hex[sizeof raw * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    std::string token = hex;
    std::lock_guard<std::mutex> lock(mu_);
    // Expired sessions go first, so that a live one is pushed out only when live ones alone fill
    // the table.
    for (auto it = by_digest_.begin(); it != by_digest_.end();) {
        it = it->second.expires <= now ? by_digest_.erase(it) : std::next(it);
    }
    if (by_digest_.size() >= max_) {
        auto oldest = by_digest_.begin();
        // Serials rise with every open(), so the lowest one marks the earliest login.
        for (auto it = by_digest_.begin(); it != by_digest_.end(); ++it) {
            oldest = it->second.serial < oldest->second.serial ? it : oldest;
        }
        by_digest_.erase(oldest);
    }
    by_digest_[digest(token)] = Session{user, now + ttl_, ++serial_};
    return token;
}

std::optional<std::string> Sessions::user_of(const std::string &token, std::chrono::steady_clock::time_point now)
{
    if (token.size() != 64) {
        return std::nullopt;
    }
    std::lock_guard<std::mutex> lock(mu_);
    auto it = by_digest_.find(digest(token));
    // A session is over at the very moment it expires. It is only refused here; a later open()
    // removes it.
    if (it == by_digest_.end() || it->second.expires <= now) {
        return std::nullopt;
    }
    return it->second.user;
}

void Sessions::close(const std::string &token)
{
    std::lock_guard<std::mutex> lock(mu_);
    by_digest_.erase(digest(token));
}

int64_t LoginGate::wait_for(const std::string &address, std::chrono::steady_clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mu_);
    auto it = by_address_.find(address);
    if (it == by_address_.end() || it->second.next_allowed <= now) {
        return 0;
    }
    ++counters_.throttled;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(it->second.next_allowed - now).count();
    // Rounds up to whole seconds: 1500 ms left gives (1500 + 999) / 1000 = 2.
    return (left + 999) / 1000;
}

uint64_t LoginGate::failed(const std::string &address, std::chrono::steady_clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mu_);
    ++counters_.failed;
    // An address already in the table reuses its record, so only a new one needs room.
    if (by_address_.size() >= MAX_ADDRESSES && by_address_.count(address) == 0) {
        // The table is full: forget the address whose wait ended first.
        auto oldest = by_address_.begin();
        for (auto it = by_address_.begin(); it != by_address_.end(); ++it) {
            oldest = it->second.next_allowed < oldest->second.next_allowed ? it : oldest;
        }
        by_address_.erase(oldest);
    }
    Record &r = by_address_[address];
    ++r.failures;
    // Failures 1 to 6 wait 1, 2, 4, 8, 16 and 32 s; the seventh would wait 64 and gets 60. Testing
    // the count first also keeps the shift small however many failures follow.
    int64_t wait_s = r.failures >= 7 ? 60 : int64_t{1} << (r.failures - 1);
    r.next_allowed = now + std::chrono::seconds(std::min<int64_t>(wait_s, 60));
    return r.failures;
}

void LoginGate::succeeded(const std::string &address)
{
    std::lock_guard<std::mutex> lock(mu_);
    ++counters_.ok;
    // With the record gone the count restarts, and the next failure waits 1 s again.
    by_address_.erase(address);
}

LoginGate::Counters LoginGate::counters() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return counters_;
}

} // namespace gps_map
