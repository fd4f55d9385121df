// The dashboard's HTTP side over loopback: the built-in pages, the snapshot and its event
// stream, a device's runs, and the command-line options that start it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "station/cli.h"
#include "station/web_server.h"
#include "support.h"

namespace ovik::station::test {
namespace {

constexpr const char* HOST = "127.0.0.1";

RunRecord stored_run() {
    RunRecord r;
    r.started_at = 1700000001;
    r.ended_at = 1700000100;
    r.station = "line-3\xe9";  // a Latin-1 byte
    r.address = "10.0.0.5";
    r.verdict = "failed";
    r.download = "not requested";
    r.reason = "lost: \"no answer\"";
    r.cycles = 9;
    r.burntime = 60;
    r.failed_ports = "1:3";
    r.record = "{\n  \"serial\": 77\n}";
    r.plan.firmware = "na";
    return r;
}

struct Served {
    LineFeed feed{"{\"n\":1}"};
    std::unique_ptr<WebServer> server;
    std::unique_ptr<httplib::Client> client;

    explicit Served(HistorySource history) {
        std::string error;
        server = WebServer::start({HOST, 0}, feed, std::move(history), error);
        if (!server) throw std::runtime_error(error);
        client = std::make_unique<httplib::Client>(HOST, server->port());
        client->set_read_timeout(5, 0);
    }
};

TEST(WebServer, ServesPagesSnapshotAndDeviceRuns) {
    Served web([](uint32_t serial, std::string& error) -> std::optional<std::vector<RunRecord>> {
        if (serial == 13) {
            error = "connection refused";
            return std::nullopt;
        }
        if (serial != 77) return std::vector<RunRecord>{};
        return std::vector<RunRecord>{stored_run()};
    });
    struct Case {
        std::string path;
        int status;
        const char* type;
        std::string body_has;
    };
    const Case cases[] = {
        {"/", 200, "text/html; charset=utf-8", "<script src=\"/dashboard.js\"></script>"},
        {"/device/77", 200, "text/html; charset=utf-8", "<script src=\"/device.js\"></script>"},
        {"/dashboard.js", 200, "text/javascript; charset=utf-8", "ovik.follow(render)"},
        {"/common.js", 200, "text/javascript; charset=utf-8", "new EventSource"},
        {"/dashboard.css", 200, "text/css; charset=utf-8", ".tile.failing"},
        {"/api/line", 200, "application/json", "{\"n\":1}"},
        {"/api/device/5", 200, "application/json", "{\"serial\":5,\"runs\":[]}"},
        {"/api/device/77", 200, "application/json",
         "{\"serial\":77,\"runs\":[{\"ended_at\":1700000100,"},
        {"/api/device/13", 503, "application/json",
         "{\"serial\":13,\"error\":\"cannot read the records: connection refused\"}"},
        {"/api/device/99999999999", 404, "application/json", "{\"error\":\"not a serial number\"}"},
        {"/device/x", 404, "", ""},
        {"/etc/passwd", 404, "", ""},
        {"/index.html/../cli.cpp", 404, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const httplib::Result res = web.client->Get(c.path);
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, c.status);
        if (c.type[0] != '\0') {
            EXPECT_EQ(res->get_header_value("Content-Type"), c.type);
        }
        EXPECT_NE(res->body.find(c.body_has), std::string::npos) << res->body;
    }

    const httplib::Result device = web.client->Get("/api/device/77");
    ASSERT_TRUE(device);
    const char* fields[] = {
        "\"started_at\":1700000001,",
        "\"station\":\"line-3\\u00e9\",\"address\":\"10.0.0.5\",\"verdict\":\"failed\","
        "\"download\":\"not requested\",\"reason\":\"lost: \\\"no answer\\\"\",\"cycles\":9,"
        "\"burn\":\"0:01:00\",\"failed_items\":\"\",\"failed_ports\":\"1:3\",\"baud\":115200,"
        "\"firmware\":\"na\",\"duration_ms\":60000,\"declare_fail\":false,"
        "\"stop_all_on_fail\":false,",
        // The stored record goes as text, for the page to parse.
        "\"record\":\"{\\n  \\\"serial\\\": 77\\n}\"}]}",
    };
    for (const char* field : fields) {
        EXPECT_NE(device->body.find(field), std::string::npos) << field << "\nin " << device->body;
    }
}

TEST(WebServer, EventStreamSendsEachNewSnapshotAndTheLastBeforeItEnds) {
    auto web = std::make_unique<Served>(
        [](uint32_t, std::string&) { return std::optional<std::vector<RunRecord>>(); });
    std::string received;
    std::mutex mutex;
    auto events = [&] {
        const std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (std::size_t at = received.find("event: line\n"); at != std::string::npos;
             at = received.find("event: line\n", at + 1)) {
            ++n;
        }
        return n;
    };
    auto wait_for_events = [&](std::size_t n) {
        for (int i = 0; i < 500 && events() < n; ++i) std::this_thread::sleep_for(10ms);
        return events();
    };
    httplib::Client reader(HOST, web->server->port());
    reader.set_read_timeout(10, 0);
    int status = 0;
    std::thread stream([&] {
        const httplib::Result res = reader.Get(
            "/api/events",
            [&](const httplib::Response& r) {
                status = r.status;
                return true;
            },
            [&](const char* data, std::size_t size) {
                const std::lock_guard lock(mutex);
                received.append(data, size);
                return true;
            });
    });

    EXPECT_EQ(wait_for_events(1), 1u);
    web->feed.publish("{\"n\":2}");
    EXPECT_EQ(wait_for_events(2), 2u);
    web->feed.publish("{\"n\":3}");
    web->feed.close();
    web->server.reset();  // ends the stream once it has sent the last snapshot
    stream.join();
    EXPECT_EQ(status, 200);
    const std::lock_guard lock(mutex);
    EXPECT_EQ(received,
              "event: line\ndata: {\"n\":1}\n\nevent: line\ndata: {\"n\":2}\n\n"
              "event: line\ndata: {\"n\":3}\n\n");
}

TEST(WebServer, DashboardAddressIsIpv4AndPort) {
    struct Case {
        const char* text;
        bool valid;
        const char* host;
        uint16_t port;
    };
    const Case cases[] = {
        {"127.0.0.1:8080", true, "127.0.0.1", 8080},
        {"0.0.0.0:0", true, "0.0.0.0", 0},
        {"127.0.0.1", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {"localhost:80", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:80x", false, "", 0},
        {":80", false, "", 0},
    };
    for (const Case& c : cases) {
        const std::optional<WebAddress> a = parse_web_address(c.text);
        EXPECT_EQ(a.has_value(), c.valid) << c.text;
        if (a && c.valid) {
            EXPECT_EQ(a->host, c.host);
            EXPECT_EQ(a->port, c.port);
        }
    }
}

TEST(WebServer, CommandLineRefusesDashboardThatCannotServe) {
    // A port another dashboard listens on.
    Served other([](uint32_t, std::string&) { return std::optional<std::vector<RunRecord>>(); });
    const std::string taken = std::to_string(other.server->port());
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"run", "--agent", "127.0.0.1", "--web", "localhost:80"},
         "ovikstation run: --web localhost:80 is not ADDR:PORT with an IPv4 address"},
        {{"run", "--agent", "127.0.0.1", "--bind", "127.0.0.1", "--port", "0", "--db",
          ::testing::TempDir() + "web_cli.db", "--web", std::string(HOST) + ":" + taken},
         "ovikstation run: cannot serve the dashboard: cannot listen on 127.0.0.1:"},
        {{"serve"}, "--web is required"},
        {{"serve", "--web", "127.0.0.1:0", "--db", "/nonexistent/r.db"},
         "ovikstation serve: cannot read --db /nonexistent/r.db: unable to open database file"},
        {{"serve", "--web", "127.0.0.1:0", "--db", "postgresql://u:pw@127.0.0.1:1/x"},
         "ovikstation serve: cannot read --db postgresql://u:***@127.0.0.1:1/x: "},
    };
    for (const Case& c : cases) {
        Captured out;
        Captured err;
        std::vector<const char*> argv = {"ovikstation"};
        for (const std::string& a : c.args) argv.push_back(a.c_str());
        const int status = station_main(static_cast<int>(argv.size()), argv.data(), out.file(),
                                        err.file(), fast_timing());
        const std::string said = err.text();
        EXPECT_EQ(status, EXIT_USAGE) << said;
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        EXPECT_EQ(said.find("pw@"), std::string::npos) << said;
    }
}

}  // namespace
}  // namespace ovik::station::test
