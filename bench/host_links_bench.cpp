// The host's own cost per piece pushed and per package sent on its TCP links.
//  - BM_PushPiece: one piece of a capture: the JSON-object test, the push request, the push
//    into a module that does nothing with it.
//  - BM_SendToLinks: one package to each of N open links (what a position event to N
//    subscribers, or a fix to N platform links, costs the sending thread), with peers that keep
//    reading. Each iteration sends a package that differs from the one before, as each fix does.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "counters.h"
#include "log_settings.h"
#include "mp_wire.h"
#include "ms_host.h"
#include "nvr_host.h"
#include "push_request.h"
#include "tcp_links.h"

namespace {

std::atomic<mslink_t *> g_last_link{nullptr};

void module(mslink_t *link, int ev, void *)
{
    if (ev == MS_CLIENT_EV_READ) {
        g_last_link = link;
    }
}

std::string capture()
{
    std::ifstream in(std::string(GPS_DATA_DIR) + "/nmea/telit-he910.log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void BM_PushPiece(benchmark::State &state)
{
    ms_bind_client_event(MODULE_GPS, module);
    const std::string text = capture();
    const size_t piece = static_cast<size_t>(state.range(0));
    auto host = std::make_unique<nvr_host>();
    std::strcpy(host->id, "NVR-BENCH");
    gps_host::PushReply reply;
    std::string buf;
    size_t off = 0;
    for (auto _ : state) {
        if (off + piece > text.size()) {
            off = 0;
        }
        buf.assign(text.data() + off, piece);
        off += piece;
        std::string req = gps_host::build_push_request(buf.data(), piece, host.get(), &reply);
        ms_deliver_push(req.c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    ms_bind_client_event(MODULE_GPS, nullptr);
}
BENCHMARK(BM_PushPiece)->Arg(16)->Arg(64)->Arg(511);

void BM_SendToLinks(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    ms_bind_client_event(MODULE_GPS, module);
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&io] { io.run(); });
    }
    gps_host::CounterRegistry counters;
    gps_host::LinkServer server(io, gps_host::LinkSettings{"127.0.0.1", 0, 64u << 20, 0}, counters);
    std::string error;
    server.start(&error);

    // Peers: each sends one send request so that the bench learns its link, then keeps reading.
    std::vector<asio::ip::tcp::socket> peers;
    std::vector<mslink_t *> links;
    uint8_t req[64];
    package pkg{};
    mp_build_package_send_req(req, sizeof req, 1, 1, &pkg);
    for (int i = 0; i < n; ++i) {
        peers.emplace_back(io);
        peers.back().connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
        g_last_link = nullptr;
        asio::write(peers.back(), asio::buffer(mp_package_bytes(&pkg), pkg.size));
        while (g_last_link.load() == nullptr) {
            std::this_thread::yield();
        }
        links.push_back(g_last_link.load());
    }
    std::atomic<bool> stop{false};
    std::thread drain([&] {
        std::vector<pollfd> fds;
        for (auto &p : peers) {
            fds.push_back(pollfd{p.native_handle(), POLLIN, 0});
        }
        char sink[65536];
        while (!stop) {
            if (::poll(fds.data(), fds.size(), 50) > 0) {
                for (auto &f : fds) {
                    if (f.revents & POLLIN) {
                        (void)::recv(f.fd, sink, sizeof sink, MSG_DONTWAIT);
                    }
                }
            }
        }
    });

    // A position event as the module sends it.
    std::vector<uint8_t> buf(65535);
    package event{};
    const char text[] = "{\"event\":12,\"time\":1715933000,\"obj\":{\"id\":\"NVR-BENCH\",\"Lon\":121.509450,"
                        "\"Lat\":31.452050,\"Status\":1,\"Speed\":10.500000,\"Direction\":90.000000,"
                        "\"Time\":\"2024-05-17 08:03:09\"},\"param\":\"0\"}";
    uint32_t three = 3;
    mp_build_package_send_res(buf.data(), 65535, 130, 2, reinterpret_cast<const uint8_t *>(&three), 4,
                              &event);
    MpAttrData *a = mp_add_attr(&event);
    a->head.type = MP_ATTR_DATA;
    a->head.zero = 0;
    a->head.len = static_cast<uint16_t>(sizeof(text) + 4);
    std::memcpy(mp_attr_data(a), text, sizeof(text));
    mp_commit_package(&event);

    // The package's bytes change with each iteration (a digit of its speed), as from fix to fix.
    uint8_t *digit = static_cast<uint8_t *>(std::memchr(mp_attr_data(a), '5', sizeof(text)));
    bool refused = false;
    for (auto _ : state) {
        *digit = static_cast<uint8_t>('0' + (*digit - '0' + 1) % 10);
        for (mslink_t *l : links) {
            refused |= ms_send_package(l, &event) == 0;
        }
    }
    if (refused) {
        state.SkipWithError("a link refused a send: the peers did not keep up");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
    server.stop();
    stop = true;
    drain.join();
    work.reset();
    io.stop();
    for (auto &t : threads) {
        t.join();
    }
    ms_bind_client_event(MODULE_GPS, nullptr);
}
BENCHMARK(BM_SendToLinks)->Arg(8)->Arg(16)->Arg(64)->Arg(512)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    log_set_destination_discard(); // a line per link opened and closed
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
