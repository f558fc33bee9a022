/*
 * Provides the broker for a run that publishes fixes and reads every delivered fix back to count
 * and time it. PublishTarget::make picks either a mosquitto child process or librdkafka's mock
 * cluster inside this process, and returns it only after its start has succeeded. In both, one
 * reader thread passes the messages to a Matcher, which asks the SentAt callback when the sentence
 * was sent. settings() depends on the port or broker list that start found, down() and up() stage
 * an outage, and finish() ends the reader before it copies the totals.
 */
#include "publish_target.h"

#include <arpa/inet.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

// Handed to posix_spawn, so that mosquitto inherits this process's environment.
extern char **environ;

namespace loadbench {

namespace {

using steady = std::chrono::steady_clock;

// Nanoseconds of the steady clock. Latencies are differences against what SentAt returns, so that
// callback has to use the same clock and unit.
int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now().time_since_epoch()).count();
}

// Tells whether something listens on a loopback port, by making a connection and closing it at
// once. It serves both to skip ports in use and to notice that a new broker is ready.
bool accepts(int port)
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        return false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// Matches what the broker delivers to the generator's sentences. One thread calls add().
class Matcher {
  public:
    // Both tables get one entry per recorder, so recorder numbers from 0 to recorders - 1 can be
    // matched.
    Matcher(int recorders, PublishTarget::SentAt sent_at)
        : seen_(static_cast<std::size_t>(recorders)), next_(static_cast<std::size_t>(recorders), 0),
          sent_at_(std::move(sent_at))
    {
    }

    // value: the fix's JSON text as the module published it.
    void add(const char *value, std::size_t len)
    {
        // Taken before the lock and the parsing, so neither adds to the measured latency.
        const int64_t arrived = now_ns();
        std::lock_guard<std::mutex> lock(mu_);
        // Each received message ends up in exactly one of unmatched, duplicates or unique;
        // reordered counts a part of the unique ones.
        ++totals_.received;
        const std::string text(value, len);
        // The search is for exact text, including the space after the colon, so a change in how
        // the module formats its JSON would make every fix unmatched.
        const std::size_t id = text.find("\"host_id\": \"LB");
        const std::size_t sp = text.find("\"speed\": ");
        if (id == std::string::npos || sp == std::string::npos) {
            ++totals_.unmatched;
            return;
        }
        // The 14 and the 9 below are the lengths of the two search texts, so parsing starts right
        // behind them; atoi stops at the first character that is no digit.
        const int rec = std::atoi(text.c_str() + id + 14);
        // The speed carries the sentence's sequence number in thousandths: a speed of 1.234 is
        // number 1234. Rounding matters, because the product may come out just below the whole
        // number and a plain cast would then give 1233.
        const auto seq = static_cast<uint64_t>(std::llround(std::atof(text.c_str() + sp + 9) * 1000));
        if (rec < 0 || static_cast<std::size_t>(rec) >= seen_.size()) {
            ++totals_.unmatched;
            return;
        }
        // The callback runs on the reader's thread with mu_ held. A result of 0 stands for a
        // sentence that was not sent.
        const int64_t sent = sent_at_(rec, seq);
        if (sent == 0) {
            ++totals_.unmatched;
            return;
        }
        std::vector<bool> &seen = seen_[static_cast<std::size_t>(rec)];
        if (seen.size() <= seq) {
            // The extra 1024 entries keep the vector from growing with every message: number 5000
            // on an empty vector makes 6024 entries, enough up to number 6023.
            seen.resize(seq + 1024, false);
        }
        // A repeat is counted and dropped here, so it changes neither the order check nor the
        // latencies.
        if (seen[seq]) {
            ++totals_.duplicates;
            return;
        }
        seen[seq] = true;
        uint64_t &next = next_[static_cast<std::size_t>(rec)];
        // next is one above the highest number seen from this recorder. With arrivals 5, 7, 6 it
        // goes to 6, then 8, and 6 counts as reordered while next stays 8. The gap left by 7 is
        // not counted by itself.
        if (seq < next) {
            ++totals_.reordered;
        }
        next = std::max(next, seq + 1);
        ++totals_.unique;
        // A copy of the counter for unique(), which can thus be polled without taking the lock or
        // copying the latency list. Relaxed order is enough, as no other data is read on the
        // strength of it.
        unique_.store(totals_.unique, std::memory_order_relaxed);
        // Nanoseconds become microseconds, with negative differences raised to 0 before the cast
        // to an unsigned type. There is one entry per unique fix.
        totals_.latency_us.push_back(static_cast<uint32_t>(std::max<int64_t>(0, arrived - sent) / 1000));
    }
    PublishTotals totals()
    {
        // The whole struct is copied under the lock, latencies included, so a call during the load
        // holds up add() for that time.
        std::lock_guard<std::mutex> lock(mu_);
        return totals_;
    }
    uint64_t unique() const { return unique_.load(std::memory_order_relaxed); }

  private:
    std::mutex mu_;
    std::vector<std::vector<bool>> seen_;
    std::vector<uint64_t> next_;
    PublishTarget::SentAt sent_at_;
    PublishTotals totals_;
    std::atomic<uint64_t> unique_{0};
};

// ---- mosquitto ---------------------------------------------------------------------------------

class MqttTarget final : public PublishTarget {
  public:
    MqttTarget(const std::string &dir, int recorders, SentAt sent_at) : dir_(dir), matcher_(recorders, std::move(sent_at)) {}
    ~MqttTarget() override
    {
        // The reader goes first, so it does not see the broker vanish and start reconnecting.
        finish();
        stop_broker();
    }

    bool start(std::string *why)
    {
        std::mt19937 rng(std::random_device{}());
        for (int tries = 0; tries < 20 && port_ == 0; ++tries) {
            // Gives ports from 20000 to 31999, below the range that Linux by default uses for
            // outgoing connections.
            const int port = 20000 + static_cast<int>(rng() % 12000);
            // A port that already answers is skipped: start_on takes an accepted connection as its
            // sign of success and would mistake a foreign listener for the new broker.
            if (!accepts(port) && start_on(port)) {
                port_ = port;
            }
        }
        if (port_ == 0) {
            *why = "mosquitto did not start (is Debian's mosquitto installed?), see " + dir_ + "/mosquitto.log";
            return false;
        }
        mosquitto_lib_init();
        // A persistent session: the fixes of an outage wait at the broker for the reader.
        mosq_ = mosquitto_new("loadbench-reader", false, this);
        // Subscribing in the connect callback repeats it after every reconnect, not just the first
        // time. The callbacks are set before connecting, so the first connection is covered too.
        mosquitto_connect_callback_set(mosq_, [](struct mosquitto *m, void *, int rc) {
            if (rc == 0) {
                mosquitto_subscribe(m, nullptr, "gps/#", 1);
            }
        });
        // Runs on the thread that mosquitto_loop_start creates, the only one that calls add()
        // here. The object arrives through the user pointer given to mosquitto_new, because a C
        // callback cannot capture it.
        mosquitto_message_callback_set(mosq_, [](struct mosquitto *, void *self, const struct mosquitto_message *m) {
            static_cast<MqttTarget *>(self)->matcher_.add(static_cast<const char *>(m->payload),
                                                          static_cast<std::size_t>(m->payloadlen));
        });
        // A fixed delay of one second without backoff, so the reader returns soon after an outage
        // of whatever length.
        mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
        if (mosquitto_connect(mosq_, "127.0.0.1", port_, 30) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
            *why = "the reader cannot connect to mosquitto";
            return false;
        }
        return true;
    }

    std::string settings() const override
    {
        // The client id must differ from the reader's "loadbench-reader": a broker cuts the older
        // connection when a second one uses the same id.
        return R"({"mqtt":{"url":"mqtt://127.0.0.1:)" + std::to_string(port_) +
               R"(","topic":"gps/{id}","qos":1,"client_id":"loadbench-host"}})";
    }
    bool down() override
    {
        stop_broker();
        return true;
    }
    bool up() override
    {
        // The broker comes back on its old port, where the host and the reader try to reconnect. A
        // failed start is repeated up to 200 times with 50 ms in between, which makes at least 10
        // s of waiting before giving up.
        for (int i = 0; i < 200; ++i) {
            if (start_on(port_)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Sums the brokers already stopped and the one now running, so an outage does not reset the
    // figure.
    double broker_cpu_s() const override { return cpu_s_ + (pid_ > 0 ? cpu_of(pid_) : 0); }
    const char *name() const override { return "mosquitto (QoS 1)"; }
    PublishTotals finish() override
    {
        if (mosq_ != nullptr) {
            // The order matters: without force, mosquitto_loop_stop waits for the thread to end,
            // which takes the disconnect before it. Once it returns no callback can run, and the
            // client can be destroyed. The null pointer lets the destructor call finish() again.
            mosquitto_disconnect(mosq_);
            mosquitto_loop_stop(mosq_, false);
            mosquitto_destroy(mosq_);
            mosq_ = nullptr;
        }
        return matcher_.totals();
    }
    uint64_t unique() const override { return matcher_.unique(); }

  private:
    static double cpu_of(pid_t pid)
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The second field is the program's name in parentheses and may itself hold spaces or
        // parentheses, so counting starts behind the last one. Skipping two characters leads to
        // field 3.
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) {
            return 0;
        }
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        double ticks = 0;
        // Fields 14 and 15 are the user and system time in clock ticks. With 100 ticks per second,
        // 250 and 50 ticks make 3 s.
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14 || i == 15) {
                ticks += std::strtod(field.c_str(), nullptr);
            }
        }
        return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    bool start_on(int port)
    {
        {
            // The inner block closes the file, and so writes it out, before mosquitto is started
            // to read it.
            std::ofstream conf(dir_ + "/mosquitto.conf");
            // Persistence carries the reader's session and its queued fixes across a restart. With
            // an autosave interval of 0 the store is written when the broker exits, and 0 queued
            // messages means no limit, so a long outage does not drop fixes at the broker.
            conf << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence true\n"
                 << "persistence_location " << dir_ << "/\nautosave_interval 0\nmax_queued_messages 0\n"
                 << "log_dest file " << dir_ << "/mosquitto.log\n";
            if (geteuid() == 0) {
                conf << "user root\n"; // otherwise it would take rights that cannot write here
            }
        }
        const std::string conf_path = dir_ + "/mosquitto.conf";
        const char *argv[] = {"/usr/sbin/mosquitto", "-c", conf_path.c_str(), nullptr};
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char **>(argv), environ) != 0) {
            return false;
        }
        // Waits up to about 5 s for the port to answer. The exit check comes first, so a broker
        // that quits at once, for instance over its configuration, is reaped and reported without
        // the full wait.
        for (int i = 0; i < 500; ++i) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                return false;
            }
            if (accepts(port)) {
                pid_ = pid;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A broker that runs but never answers is killed and reaped, so a further try does not
        // leave it behind.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return false;
    }
    void stop_broker()
    {
        if (pid_ > 0) {
            // The CPU time has to be read before the process is reaped, since its /proc entry is
            // gone afterwards.
            cpu_s_ += cpu_of(pid_);
            // SIGTERM, unlike SIGKILL, lets mosquitto save its store. Waiting for the exit makes
            // sure that this is done and the port is given up before up() starts the next one.
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    std::string dir_;
    Matcher matcher_;
    int port_ = 0;
    pid_t pid_ = -1;
    double cpu_s_ = 0;
    struct mosquitto *mosq_ = nullptr;
};

// ---- librdkafka's mock cluster -----------------------------------------------------------------

class KafkaMockTarget final : public PublishTarget {
  public:
    KafkaMockTarget(int recorders, SentAt sent_at) : matcher_(recorders, std::move(sent_at)) {}
    ~KafkaMockTarget() override
    {
        // Tears down in reverse order of creation: the consumer that uses the cluster, the
        // cluster, then the producer handle it was created on.
        finish();
        if (cluster_ != nullptr) {
            rd_kafka_mock_cluster_destroy(cluster_);
        }
        if (owner_ != nullptr) {
            rd_kafka_destroy(owner_);
        }
    }

    bool start(std::string *why)
    {
        char err[512];
        rd_kafka_conf_t *conf = rd_kafka_conf_new();
        rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
        owner_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
        // The mock cluster needs a client handle to live in; owner_ exists for that and sends
        // nothing itself.
        cluster_ = owner_ != nullptr ? rd_kafka_mock_cluster_new(owner_, 3) : nullptr;
        if (cluster_ == nullptr || rd_kafka_mock_topic_create(cluster_, "gps.fixes", 12, 3) != RD_KAFKA_RESP_ERR_NO_ERROR) {
            *why = "librdkafka's mock cluster did not start";
            return false;
        }
        bootstraps_ = rd_kafka_mock_cluster_bootstraps(cluster_);
        rd_kafka_conf_t *cc = rd_kafka_conf_new();
        const char *settings[][2] = {{"bootstrap.servers", bootstraps_.c_str()}, {"group.id", "loadbench"},
                                     {"enable.auto.commit", "false"}, {"fetch.wait.max.ms", "5"}, {"log_level", "0"}};
        for (const auto &s : settings) {
            rd_kafka_conf_set(cc, s[0], s[1], err, sizeof err);
        }
        consumer_ = rd_kafka_new(RD_KAFKA_CONSUMER, cc, err, sizeof err);
        if (consumer_ == nullptr) {
            *why = std::string("no consumer: ") + err;
            return false;
        }
        // Redirects the handle's main queue to the consumer's, so that the one poll call in the
        // thread serves both.
        rd_kafka_poll_set_consumer(consumer_);
        rd_kafka_topic_partition_list_t *parts = rd_kafka_topic_partition_list_new(12);
        for (int p = 0; p < 12; ++p) {
            // Partitions are assigned by hand from their beginning, so no group rebalance delays
            // the start and fixes published before the first fetch are still read.
            rd_kafka_topic_partition_list_add(parts, "gps.fixes", p)->offset = RD_KAFKA_OFFSET_BEGINNING;
        }
        rd_kafka_assign(consumer_, parts);
        // rd_kafka_assign keeps its own copy, so the list can go right away.
        rd_kafka_topic_partition_list_destroy(parts);
        reading_ = std::thread([this] {
            while (!stop_.load(std::memory_order_relaxed)) {
                // The 100 ms limit also bounds how long finish() waits for the thread to notice
                // stop_.
                rd_kafka_message_t *m = rd_kafka_consumer_poll(consumer_, 100);
                if (m == nullptr) {
                    continue;
                }
                // Errors, such as those raised while the brokers are down, come as messages too.
                // They are not counted but must be destroyed like the others.
                if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
                    matcher_.add(static_cast<const char *>(m->payload), m->len);
                }
                rd_kafka_message_destroy(m);
            }
        });
        return true;
    }

    std::string settings() const override
    {
        return R"({"kafka":{"brokers":")" + bootstraps_ + R"(","topic":"gps.fixes"}})";
    }
    bool down() override
    {
        for (int32_t id = 1; id <= 3; ++id) {
            rd_kafka_mock_broker_set_down(cluster_, id);
        }
        return true;
    }
    bool up() override
    {
        for (int32_t id = 1; id <= 3; ++id) {
            rd_kafka_mock_broker_set_up(cluster_, id);
        }
        return true;
    }
    // The mock brokers run as part of this process, so there is no separate process to measure.
    double broker_cpu_s() const override { return 0; }
    const char *name() const override { return "librdkafka's mock cluster (3 brokers, 12 partitions)"; }
    PublishTotals finish() override
    {
        // The thread must have ended before the consumer is closed, because it polls that handle.
        // Both steps are skipped on a second call, such as the one from the destructor.
        if (reading_.joinable()) {
            stop_.store(true, std::memory_order_relaxed);
            reading_.join();
        }
        if (consumer_ != nullptr) {
            rd_kafka_consumer_close(consumer_);
            rd_kafka_destroy(consumer_);
            consumer_ = nullptr;
        }
        return matcher_.totals();
    }
    uint64_t unique() const override { return matcher_.unique(); }

  private:
    Matcher matcher_;
    rd_kafka_t *owner_ = nullptr;
    rd_kafka_mock_cluster_t *cluster_ = nullptr;
    rd_kafka_t *consumer_ = nullptr;
    std::string bootstraps_;
    std::thread reading_;
    std::atomic<bool> stop_{false};
};

} // namespace

std::unique_ptr<PublishTarget> PublishTarget::make(const std::string &mode, const std::string &dir, int recorders,
                                                   SentAt sent_at, std::string *why)
{
    if (mode == "mqtt") {
        auto t = std::make_unique<MqttTarget>(dir, recorders, std::move(sent_at));
        // On failure t is destroyed on return, which also stops a broker that start had already
        // launched; why then holds the reason.
        return t->start(why) ? std::move(t) : nullptr;
    }
    if (mode == "kafka-mock") {
        auto t = std::make_unique<KafkaMockTarget>(recorders, std::move(sent_at));
        return t->start(why) ? std::move(t) : nullptr;
    }
    *why = "--publish takes mqtt or kafka-mock";
    return nullptr;
}

} // namespace loadbench
