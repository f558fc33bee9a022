/*
 * Gives the output tests brokers to publish to and readers that show what arrived. The Kafka side
 * is a three-broker mock cluster living inside librdkafka, in the test's own process, and a
 * consumer that takes a topic's partitions from their beginning. The MQTT side is a mosquitto
 * process on a loopback port with a folder of its own (on Windows, a broker that is already
 * running), and a subscriber whose network thread fills a list the test thread waits on. Setup
 * that fails throws std::runtime_error, so a test never runs against half a broker.
 */
#include "brokers.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <mosquitto.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
extern char **environ;
#endif

namespace gps_test {

namespace {

using namespace std::chrono_literals;

std::string kafka_error(const char *what, const char *err)
{
    return std::string(what) + ": " + err;
}

// Whether something accepts connections on 127.0.0.1:port.
bool accepts(int port)
{
#if defined(_WIN32)
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) {
        return false;
    }
#else
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        return false;
    }
#endif
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A plain TCP connect: it shows that some program listens there, not that the program is
    // mosquitto.
    const bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
#if defined(_WIN32)
    closesocket(s);
#else
    close(s);
#endif
    return ok;
}

} // namespace

// A mock cluster has to hang from a client handle, so this producer exists only to own it and
// sends nothing itself.
KafkaMock::KafkaMock()
{
    char err[512];
    rd_kafka_conf_t *conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err); // the mock's owner has nothing to say
    owner_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    if (owner_ == nullptr) {
        throw std::runtime_error(kafka_error("rd_kafka_new", err));
    }
    cluster_ = rd_kafka_mock_cluster_new(owner_, 3);
    if (cluster_ == nullptr) {
        throw std::runtime_error("rd_kafka_mock_cluster_new failed");
    }
}

KafkaMock::~KafkaMock()
{
    // The cluster uses its owner's handle, so it goes first.
    rd_kafka_mock_cluster_destroy(cluster_);
    rd_kafka_destroy(owner_);
}

std::string KafkaMock::bootstraps() const
{
    return rd_kafka_mock_cluster_bootstraps(cluster_);
}

void KafkaMock::create_topic(const std::string &topic, int partitions)
{
    // A replication factor of 3 puts a replica on each of the three brokers.
    if (rd_kafka_mock_topic_create(cluster_, topic.c_str(), partitions, 3) != RD_KAFKA_RESP_ERR_NO_ERROR) {
        throw std::runtime_error("rd_kafka_mock_topic_create " + topic);
    }
}

void KafkaMock::down()
{
    // The mock numbers its brokers from 1, so this range must follow the count given to
    // rd_kafka_mock_cluster_new, here and in up().
    for (int32_t id = 1; id <= 3; ++id) {
        rd_kafka_mock_broker_set_down(cluster_, id);
    }
}

void KafkaMock::up()
{
    for (int32_t id = 1; id <= 3; ++id) {
        rd_kafka_mock_broker_set_up(cluster_, id);
    }
}

// Queues count copies of err, and each Produce request takes one before requests succeed again.
// Requests are counted, not messages: a batch of 50 messages sent in one request uses up a single
// error.
void KafkaMock::fail_produce(int count, int err)
{
    std::vector<rd_kafka_resp_err_t> errors(static_cast<std::size_t>(count), static_cast<rd_kafka_resp_err_t>(err));
    rd_kafka_mock_push_request_errors_array(cluster_, 0 /* Produce */, errors.size(), errors.data());
}

// Assigns the partitions by hand instead of subscribing, so no group rebalance delays the first
// message. The partition list comes from the topic's metadata, read once here.
KafkaReader::KafkaReader(const std::string &bootstraps, const std::string &topic)
{
    char err[512];
    rd_kafka_conf_t *conf = rd_kafka_conf_new();
    const char *settings[][2] = {{"bootstrap.servers", bootstraps.c_str()}, {"group.id", "gps-test-reader"},
                                 {"enable.auto.commit", "false"},        {"fetch.wait.max.ms", "10"},
                                 {"log_level", "3"}};
    for (const auto &s : settings) {
        if (rd_kafka_conf_set(conf, s[0], s[1], err, sizeof err) != RD_KAFKA_CONF_OK) {
            throw std::runtime_error(kafka_error(s[0], err));
        }
    }
    rk_ = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
    if (rk_ == nullptr) {
        throw std::runtime_error(kafka_error("rd_kafka_new (consumer)", err));
    }
    // Sends the handle's main queue to the consumer queue, so rd_kafka_consumer_poll alone serves
    // both.
    rd_kafka_poll_set_consumer(rk_);
    const rd_kafka_metadata_t *md = nullptr;
    rd_kafka_topic_t *rkt = rd_kafka_topic_new(rk_, topic.c_str(), nullptr);
    if (rd_kafka_metadata(rk_, 0, rkt, &md, 10000) != RD_KAFKA_RESP_ERR_NO_ERROR || md->topic_cnt != 1) {
        throw std::runtime_error("no metadata of " + topic);
    }
    rd_kafka_topic_partition_list_t *parts = rd_kafka_topic_partition_list_new(md->topics[0].partition_cnt);
    for (int i = 0; i < md->topics[0].partition_cnt; ++i) {
        // From the beginning, so messages produced before this reader existed are read too.
        rd_kafka_topic_partition_list_add(parts, topic.c_str(), md->topics[0].partitions[i].id)->offset =
            RD_KAFKA_OFFSET_BEGINNING;
    }
    rd_kafka_metadata_destroy(md);
    rd_kafka_topic_destroy(rkt);
    // librdkafka keeps its own copy of the list, which is why it can be freed right after.
    rd_kafka_assign(rk_, parts);
    rd_kafka_topic_partition_list_destroy(parts);
}

KafkaReader::~KafkaReader()
{
    rd_kafka_consumer_close(rk_);
    rd_kafka_destroy(rk_);
}

// n counts every message since construction, not new ones: after read_until(3), read_until(5)
// waits for two more. On timeout it returns what there is, so the caller must check the size. The
// reference is to the reader's own list, which later calls extend.
const std::vector<BrokerMessage> &KafkaReader::read_until(std::size_t n, std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (got_.size() < n && std::chrono::steady_clock::now() < until) {
        rd_kafka_message_t *m = rd_kafka_consumer_poll(rk_, 100);
        if (m == nullptr) {
            continue;
        }
        // Error events also arrive as messages; they are dropped and the poll goes on until the
        // deadline.
        if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
            BrokerMessage b;
            b.topic = rd_kafka_topic_name(m->rkt);
            b.key.assign(static_cast<const char *>(m->key), m->key_len);
            b.value.assign(static_cast<const char *>(m->payload), m->len);
            b.partition = m->partition;
            got_.push_back(std::move(b));
        }
        rd_kafka_message_destroy(m);
    }
    return got_;
}

// ---- mosquitto --------------------------------------------------------------------------------

bool MqttBroker::can_restart()
{
#if defined(_WIN32)
    return false;
#else
    return true;
#endif
}

MqttBroker::MqttBroker()
{
#if defined(_WIN32)
    const char *port = std::getenv("GPS_TEST_MQTT_PORT");
    if (port == nullptr) {
        throw std::runtime_error("GPS_TEST_MQTT_PORT is not set (scripts/windows-test.sh starts the broker)");
    }
    port_ = std::atoi(port);
    if (!accepts(port_)) {
        throw std::runtime_error("no broker accepts connections on GPS_TEST_MQTT_PORT");
    }
#else
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char templ[] = "/tmp/gps-mqtt-XXXXXX";
    if (mkdtemp(templ) == nullptr) {
        throw std::runtime_error("mkdtemp");
    }
    dir_ = templ;
    std::mt19937 rng(std::random_device{}());
    // A port below the ephemeral range, so no connection's own port takes it between a stop and
    // a start; one that is taken is passed over.
    for (int tries = 0; tries < 20 && port_ == 0; ++tries) {
        const int port = 20000 + static_cast<int>(rng() % 12000);
        // The port is probed first because start_on takes any answer on it as its own broker being
        // ready. The range is 20000 to 31999.
        if (!accepts(port) && start_on(port)) {
            port_ = port;
        }
    }
    if (port_ == 0) {
        // The folder is left in place here, since the destructor does not run after a throw, and
        // its log can still be read.
        throw std::runtime_error("mosquitto did not start (is Debian's mosquitto installed?), see " + dir_);
    }
#endif
}

MqttBroker::~MqttBroker()
{
    // Before the folder is removed, because mosquitto writes into it as it ends.
    stop();
#if !defined(_WIN32)
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
#endif
}

bool MqttBroker::start_on(int port)
{
#if defined(_WIN32)
    (void)port;
    return false;
#else
    {
        std::ofstream conf(dir_ + "/mosquitto.conf");
        // Persistence in this folder carries sessions and retained messages over a restart. With
        // an autosave interval of 0 they are saved at exit, not on a timer, and a queue limit of 0
        // means no limit for subscribers that are away.
        conf << "listener " << port << " 127.0.0.1\n"
             << "allow_anonymous true\n"
             << "persistence true\n"
             << "persistence_location " << dir_ << "/\n"
             << "autosave_interval 0\n"
             << "max_queued_messages 0\n"
             << "log_dest file " << dir_ << "/mosquitto.log\n"
             << "log_type error\nlog_type warning\nlog_type notice\n";
        // Run as root, mosquitto would take another user's rights, which cannot write this folder.
        if (geteuid() == 0) {
            conf << "user root\n";
        }
    }
    const std::string conf_path = dir_ + "/mosquitto.conf";
    const char *argv[] = {"/usr/sbin/mosquitto", "-c", conf_path.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char **>(argv), environ) != 0) {
        return false;
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return false; // it ended: the port was taken, or it cannot run
        }
        if (accepts(port)) {
            // Set only once the broker answers, so a failed attempt leaves stop() nothing to end.
            pid_ = pid;
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    // Still running but not listening after 10 s: it is killed and reaped, so the next attempt
    // starts with no leftover process.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
#endif
}

void MqttBroker::stop()
{
#if !defined(_WIN32)
    if (pid_ > 0) {
        // SIGTERM: mosquitto writes its persistence file (sessions, retained messages) and ends.
        kill(static_cast<pid_t>(pid_), SIGTERM);
        // Waiting for the exit means the persistence file is complete and the listener closed
        // before start() runs. Resetting pid_ makes a second stop(), such as the destructor's, do
        // nothing.
        waitpid(static_cast<pid_t>(pid_), nullptr, 0);
        pid_ = -1;
    }
#endif
}

// Expects stop() first and a platform where can_restart() is true. It reuses the same port, so
// clients reconnect to the address they know. The deadline is checked between attempts, and one
// attempt can itself take 10 s.
void MqttBroker::start()
{
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!start_on(port_)) {
        if (std::chrono::steady_clock::now() > until) {
            throw std::runtime_error("mosquitto did not start again on its port");
        }
        std::this_thread::sleep_for(100ms);
    }
}

// Shared by mosquitto's network thread and the test thread. mu guards got and subscribed; filter
// and qos are set before that thread starts and only read afterwards.
struct MqttReader::State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<BrokerMessage> got;
    bool subscribed = false;
    std::string filter;
    int qos = 1;
};

MqttReader::MqttReader(int port, const std::string &filter, int qos, const std::string &client_id, bool persistent)
    : state_(std::make_unique<State>())
{
    static std::once_flag s_init;
    std::call_once(s_init, [] { mosquitto_lib_init(); });
    state_->filter = filter;
    state_->qos = qos;
    // The third argument asks for a clean session, hence the negation: a persistent reader's
    // session stays at the broker under its client id.
    mosq_ = mosquitto_new(client_id.c_str(), !persistent, state_.get());
    if (mosq_ == nullptr) {
        throw std::runtime_error("mosquitto_new");
    }
    // Subscribes at every connection: a broker that lost the session still gets the filter.
    mosquitto_connect_callback_set(mosq_, [](struct mosquitto *m, void *arg, int rc) {
        auto *s = static_cast<State *>(arg);
        if (rc == 0) {
            mosquitto_subscribe(m, nullptr, s->filter.c_str(), s->qos);
        }
    });
    mosquitto_subscribe_callback_set(mosq_, [](struct mosquitto *, void *arg, int, int, const int *) {
        auto *s = static_cast<State *>(arg);
        std::lock_guard<std::mutex> lock(s->mu);
        // Never reset, so after a reconnect wait_subscribed() returns at once on the strength of
        // the first subscription.
        s->subscribed = true;
        s->cv.notify_all();
    });
    mosquitto_message_callback_set(mosq_, [](struct mosquitto *, void *arg, const struct mosquitto_message *m) {
        auto *s = static_cast<State *>(arg);
        BrokerMessage b;
        b.topic = m->topic;
        // Copied because mosquitto frees the message once the callback returns.
        b.value.assign(static_cast<const char *>(m->payload), static_cast<std::size_t>(m->payloadlen));
        b.retained = m->retain;
        std::lock_guard<std::mutex> lock(s->mu);
        s->got.push_back(std::move(b));
        s->cv.notify_all();
    });
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    mosquitto_max_inflight_messages_set(mosq_, 0);
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
        // The destructor does not run when a constructor throws, so the handle is freed here.
        mosquitto_destroy(mosq_);
        throw std::runtime_error("the test's subscriber cannot connect to the broker");
    }
}

MqttReader::~MqttReader()
{
    // The disconnect lets the network thread's loop end; loop_stop without force then joins it,
    // and only after that may the handle go.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
}

bool MqttReader::wait_subscribed(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->subscribed; });
}

std::vector<BrokerMessage> MqttReader::wait_for(std::size_t n, std::chrono::milliseconds timeout)
{
    return wait_until([n](const std::vector<BrokerMessage> &got) { return got.size() >= n; }, timeout);
}

// done runs with the lock held, so it must not call back into this reader. The result is a copy of
// everything received so far, on timeout as well, so the caller has to check it.
std::vector<BrokerMessage> MqttReader::wait_until(const std::function<bool(const std::vector<BrokerMessage> &)> &done,
                                                  std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->cv.wait_for(lock, timeout, [&] { return done(state_->got); });
    return state_->got;
}

} // namespace gps_test
