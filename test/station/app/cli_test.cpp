// The command lines the station refuses, with exit status 2 and a message that says why.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "station/app/cli.h"
#include "station_support.h"

namespace ovik::station::test {
namespace {

TEST(StationCli, RefusesBadCommandLinesWithStatus2) {
    // A database of this test's own, should a refusal come only after it is opened.
    const std::string db = ::testing::TempDir() + "station_cli.db";
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {{"run", "--agent", "127.0.0.1", "--firmware", "firmware-17bytes."},
         "--firmware \"firmware-17bytes.\" is 17 bytes, but the agent takes a file name of at "
         "most 16 bytes"},
        // A name of exactly 16 bytes passes; the bad --bind behind it stops the run.
        {{"run", "--agent", "127.0.0.1", "--firmware", "firmware-16bytes", "--bind", "x"},
         "--bind x is not an IPv4 address"},
        {{"run", "--agent", "127.0.0.1", "--firmware", ""}, "--firmware is empty"},
        {{"run"}, "give --agent ADDR to run one agent, or --discover SECONDS"},
        {{"run", "--agent", "127.0.0.1", "--discover", "2"}, "--agent excludes --discover"},
        {{"run", "--agent", "dut-7"}, "--agent dut-7 is not an IPv4 address"},
        {{"run", "--agent", "127.0.0.1", "--baud", "921601"}, "--baud 921601: the agent takes"},
        {{"run", "--agent", "127.0.0.1", "--json", "/nonexistent/r.json"},
         "cannot write --json /nonexistent/r.json: No such file or directory"},
        {{"run", "--agent", "127.0.0.1", "--db", "/nonexistent/r.db"},
         "cannot use --db /nonexistent/r.db: unable to open database file"},
        {{"run", "--agent", "127.0.0.1", "--web", "localhost:80"},
         "ovikstation run: --web localhost:80 is not ADDR:PORT with an IPv4 address"},
        {{"run", "--agent", "127.0.0.1", "--web", "127.0.0.1:65536"}, "--web 127.0.0.1:65536"},
        {{"run", "--agent", "127.0.0.1", "--web", "127.0.0.1"}, "--web 127.0.0.1 is not"},
        {{"run", "--agent", "127.0.0.1", "--on-verdict", "no-such-hook"},
         "--on-verdict no-such-hook: No such file or directory; give the path of an executable"},
        {{"abort", "--on-verdict", "/bin/true", "--on-verdict-timeout", "0"},
         "--on-verdict-timeout: Value 0 not in range"},
        {{"history", "1234", "--db", "/nonexistent/r.db"},
         "cannot read --db /nonexistent/r.db: unable to open database file"},
        {{"history"}, "SERIAL is required"},
        {{"listen", "--seconds", "-1"}, "--seconds"},
        {{"serve"}, "--web is required"},
        {{"serve", "--web", "127.0.0.1:0", "--db", "/nonexistent/r.db"},
         "ovikstation serve: cannot read --db /nonexistent/r.db: unable to open database file"},
        // The password stays out of the message.
        {{"serve", "--web", "127.0.0.1:0", "--db", "postgresql://u:pw@127.0.0.1:1/x"},
         "ovikstation serve: cannot read --db postgresql://u:***@127.0.0.1:1/x: "},
        {{"run", "--agent", "127.0.0.1", "--mqtt", "mqtt://u:pw@127.0.0.1"},
         "ovikstation run: --mqtt mqtt://u:***@127.0.0.1 holds a password, which the process "
         "list shows to everyone; give it in a file with --mqtt-password-file or in the "
         "environment as OVIKSTATION_MQTT_PASSWORD"},
        {{"run", "--agent", "127.0.0.1", "--mqtt", "tcp://h"}, "--mqtt tcp://h is not mqtt://"},
        {{"run", "--agent", "127.0.0.1", "--mqtt", "mqtt://h:0"}, "has no port number"},
        {{"run", "--agent", "127.0.0.1", "--mqtt", "mqtt://h/line"}, "has a path"},
        {{"run", "--agent", "127.0.0.1", "--mqtt", "mqtt://h", "--mqtt-ca-file", "ca.pem"},
         "are for mqtts://"},
        {{"resume", "--mqtt", "mqtt://u@h", "--mqtt-password-file", "/nonexistent/pw"},
         "cannot read --mqtt-password-file /nonexistent/pw: No such file or directory"},
        {{"run", "--agent", "127.0.0.1", "--mqtt", "mqtts://h", "--mqtt-ca-file", "/nonexistent"},
         "cannot publish to the MQTT broker at mqtts://h:8883: cannot use the TLS files"},
        {{"burn"}, "not expected: burn"},
        {{}, "give a command, listen, run, resume, abort, history or serve"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        if (!args.empty() && (args[0] == "run" || args[0] == "resume") &&
            c.says.find("--db") == std::string::npos) {
            args.insert(args.end(), {"--db", db});
        }
        std::vector<const char*> argv{"ovikstation"};
        for (const std::string& a : args) argv.push_back(a.c_str());
        Captured out;
        Captured err;
        const int status =
            station_main(static_cast<int>(argv.size()), argv.data(), out.file(), err.file());
        const std::string said = err.text();
        EXPECT_EQ(status, 2) << said;
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        EXPECT_EQ(said.find("pw@"), std::string::npos) << said;
    }
    std::remove(db.c_str());
}

}  // namespace
}  // namespace ovik::station::test
