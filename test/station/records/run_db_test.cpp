// Run records: which database --db names, how it shows in messages, and an SQLite file of the
// first schema brought up to date (or read as it is) by a newer station.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "station/records/plant_queries.h"
#include "station/records/run_db.h"
#include "temp_dir.h"

namespace ovik::station::test {
namespace {

TEST(RunDb, DbOptionNamesSqliteFileOrPostgresqlUrlAndHidesPassword) {
    struct Case {
        const char* where;
        RunDbKind kind;
        const char* shown;
    };
    const Case cases[] = {
        {"ovikstation.db", RunDbKind::sqlite, "ovikstation.db"},
        {"/srv/runs/postgresql.db", RunDbKind::sqlite, "/srv/runs/postgresql.db"},
        {"postgresql:/x", RunDbKind::sqlite, "postgresql:/x"},
        {"postgresql://db.plant/runs", RunDbKind::postgresql, "postgresql://db.plant/runs"},
        {"postgres://ovik@db.plant:5433/runs", RunDbKind::postgresql,
         "postgres://ovik@db.plant:5433/runs"},
        {"postgresql://ovik:s3cr:t@db.plant/runs", RunDbKind::postgresql,
         "postgresql://ovik:***@db.plant/runs"},
        {"postgresql://ovik:p@ss@db.plant/runs?sslmode=require", RunDbKind::postgresql,
         "postgresql://ovik:***@db.plant/runs?sslmode=require"},
        {"postgresql://db.plant/runs?user=ovik&password=x1&sslmode=require", RunDbKind::postgresql,
         "postgresql://db.plant/runs?user=ovik&password=***&sslmode=require"},
        {"postgresql://db.plant/runs?password=x1", RunDbKind::postgresql,
         "postgresql://db.plant/runs?password=***"},
        {"service=plant", RunDbKind::postgresql, "service=plant"},
        {"service=plant password=x1 user=ovik", RunDbKind::postgresql,
         "service=plant password=*** user=ovik"},
        // An '@' after the host belongs to the path or the query, not to the user.
        {"postgresql://db.plant/runs?application_name=a@b", RunDbKind::postgresql,
         "postgresql://db.plant/runs?application_name=a@b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run_db_kind(c.where), c.kind) << c.where;
        EXPECT_EQ(run_db_name(c.where), c.shown) << c.where;
    }
}

TEST(RunDb, RefusesPasswordOnCommandLine) {
    for (const char* where :
         {"postgresql://ovik:pw@127.0.0.1:1/plant",
          "postgresql://127.0.0.1:1/plant?user=ovik&password=pw", "service=plant password=pw"}) {
        std::string error;
        EXPECT_FALSE(RunRecords::open(where, false, error)) << where;
        EXPECT_TRUE(
            error.starts_with("a password in --db shows in the process list to every "
                              "user of this PC: put it in a password file instead"))
            << error;
    }
}

// A database as the first ovikstation with run records left it: one passed run of 1234.
void write_first_schema(const std::string& path) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const char* sql =
        "CREATE TABLE station_runs (id INTEGER PRIMARY KEY, started_at INTEGER NOT NULL,"
        " ended_at INTEGER NOT NULL, baud INTEGER NOT NULL, firmware TEXT NOT NULL,"
        " duration_ms INTEGER NOT NULL, declare_fail INTEGER NOT NULL,"
        " stop_all_on_fail INTEGER NOT NULL);"
        "CREATE TABLE device_runs (id INTEGER PRIMARY KEY, station_run INTEGER NOT NULL"
        " REFERENCES station_runs(id), serial INTEGER, address TEXT NOT NULL, started_at INTEGER,"
        " ended_at INTEGER NOT NULL, verdict TEXT NOT NULL, download TEXT NOT NULL,"
        " reason TEXT NOT NULL, status INTEGER, error INTEGER, cycles INTEGER, burntime INTEGER,"
        " failed_items TEXT NOT NULL, failed_ports TEXT NOT NULL, record TEXT);"
        "CREATE INDEX device_runs_by_serial ON device_runs(serial, ended_at);"
        "INSERT INTO station_runs VALUES (1, 1700000000, 1700000100, 115200, 'na', 60000, 0, 0);"
        "INSERT INTO device_runs VALUES (1, 1, 1234, '10.0.0.5', 1700000001, 1700000100,"
        " 'passed', 'not requested', '', 16, 0, 9, 60, '', '', '{\"serial\": 1234}');"
        "PRAGMA user_version = 1;";
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    const std::string text = message ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text;
}

int user_version(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr);
    const int version = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
    sqlite3_finalize(s);
    sqlite3_close(db);
    return version;
}

TEST(RunDb, FirstSchemaIsReadAsItIsAndMigratedWhenWritten) {
    const ovik::testsupport::TempDir dir;
    const std::string path = dir.file("first_schema.db");
    write_first_schema(path);
    std::string error;

    // Reading changes nothing: the old station that wrote it may still be in use.
    const std::unique_ptr<RunRecords> reader = RunRecords::open(path, false, error);
    ASSERT_TRUE(reader) << error;
    const std::optional<std::vector<RunRecord>> old_runs = reader->history(1234, error);
    ASSERT_TRUE(old_runs) << error;
    ASSERT_EQ(old_runs->size(), 1u);
    EXPECT_EQ((*old_runs)[0].station, "");
    EXPECT_EQ((*old_runs)[0].record, "{\"serial\": 1234}");
    EXPECT_EQ(user_version(path), 1);

    const std::unique_ptr<RunRecords> writer = RunRecords::open(path, true, error);
    ASSERT_TRUE(writer) << error;
    EXPECT_EQ(user_version(path), 6);
    StationRun run;
    run.station = "line-3";
    run.started_at = 1700001000;
    const std::optional<int64_t> id = writer->begin_run(run, error);
    ASSERT_TRUE(id) << error;
    wire::ResponseFrame f;
    f.serial = 1234;
    f.cycles = 12;
    StoredDevice device{*id,
                        0,
                        {"10.0.0.6", Verdict::passed, DownloadResult::not_requested, "", f,
                         1700001001, 1700001100}};
    ASSERT_TRUE(writer->save_devices({&device}, error)) << error;
    ASSERT_TRUE(writer->end_run(*id, StationRunState::finished, 1700001100, error)) << error;

    const std::optional<std::vector<RunRecord>> runs = writer->history(1234, error);
    ASSERT_TRUE(runs) << error;
    ASSERT_EQ(runs->size(), 2u);
    EXPECT_EQ((*runs)[0].station, "line-3");
    EXPECT_EQ((*runs)[0].cycles, 12u);
    EXPECT_NE((*runs)[0].record.find("\"cycles\": 12,"), std::string::npos) << (*runs)[0].record;
    EXPECT_EQ((*runs)[1].station, "");
    EXPECT_EQ((*runs)[1].address, "10.0.0.5");
}

TEST(RunDb, RefusesSchemaOfNewerStation) {
    const ovik::testsupport::TempDir dir;
    const std::string path = dir.file("newer_schema.db");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    for (const bool writable : {false, true}) {
        std::string error;
        EXPECT_FALSE(RunRecords::open(path, writable, error));
        EXPECT_EQ(error, "it was written by a newer ovikstation (schema 99)");
    }
}

TEST(RunDb, RunIsHeldByItsStationUntilItsProcessLetsGo) {
    const ovik::testsupport::TempDir dir;
    const std::string path = dir.file("lock.db");
    std::string error;
    std::unique_ptr<RunRecords> station = RunRecords::open(path, true, error);
    ASSERT_TRUE(station) << error;
    StationRun run;
    run.station = "line-3";
    const std::optional<int64_t> id = station->begin_run(run, error);
    ASSERT_TRUE(id) << error;

    const std::unique_ptr<RunRecords> other = RunRecords::open(path, true, error);
    ASSERT_TRUE(other) << error;
    EXPECT_EQ(other->unfinished_runs("line-3", error), std::vector<int64_t>{*id});
    EXPECT_EQ(other->claim(*id, error), Claim::held);
    station.reset();  // as when the station's process ends, killed or not
    EXPECT_EQ(other->claim(*id, error), Claim::taken) << error;
}

}  // namespace
}  // namespace ovik::station::test

namespace ovik::station::test {
namespace {

void exec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    const std::string message = sqlite3_errmsg(db);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
}

// Two stations of one records file: line-a's run (serial 1 fails LAN2 and port 3, serial 2
// port 3) ended; line-b's newer one has a device of every verdict and download (serials from
// 100), serial 1 passing again after the period, and one still running.
TEST(PlantQueries, YieldParetoRetestAndLiveOnSqlite) {
    const ovik::testsupport::TempDir dir;
    const std::string path = dir.file("plant.db");
    std::string error;
    ASSERT_TRUE(RunRecords::open(path, true, error)) << error;
    const std::string run =
        "INSERT INTO station_runs (station, started_at, ended_at, baud, "
        "firmware, duration_ms, declare_fail, stop_all_on_fail, state) ";
    const std::string device =
        "INSERT INTO device_runs (station_run, serial, address, ended_at, "
        "verdict, download, reason, failed_items, failed_ports) VALUES ";
    std::string sql = run + "VALUES ('line-a', 900, 990, 0, 'na', 0, 0, 0, 'finished');" + run +
                      "VALUES ('line-b', 1000, 0, 0, 'na', 0, 0, 0, 'running');" + device +
                      "(1, 1, 'a', 950, 'failed', 'not requested', '', 'LAN2:4 COM:1', '3:2'),"
                      "(1, 2, 'a', 960, 'failed', 'not requested', '', '', '3:1 10:1'),"
                      "(2, 1, 'a', 3000, 'passed', 'done', '', '', ''),"
                      "(2, 99, 'a', 0, 'running', 'not requested', '', '', '')";
    int64_t passing = 0;
    int64_t ended = 0;
    uint32_t serial = 100;
    for (int v = static_cast<int>(Verdict::passed); v <= static_cast<int>(Verdict::interrupted);
         ++v) {
        for (int d = 0; d <= static_cast<int>(DownloadResult::lost); ++d) {
            const auto verdict = static_cast<Verdict>(v);
            const auto download = static_cast<DownloadResult>(d);
            sql += ",(2, " + std::to_string(serial++) + ", 'a', 1010, '" + verdict_name(verdict) +
                   "', '" + download_result_name(download) + "', '', '', '')";
            ended += verdict != Verdict::interrupted;
            passing += passes(verdict, download);
        }
    }
    exec(path, sql);

    const std::unique_ptr<RunRecords> db = RunRecords::open(path, false, error);
    ASSERT_TRUE(db) << error;
    const PlantPeriod period{940, 2000};
    const std::optional<PlantYield> y = plant_yield(*db, period, error);
    ASSERT_TRUE(y) << error;
    ASSERT_EQ(y->stations.size(), 2u);
    EXPECT_EQ(y->stations[0].station, "line-a");
    EXPECT_EQ(std::make_pair(y->stations[0].devices, y->stations[0].passed),
              std::make_pair(int64_t{2}, int64_t{0}));
    EXPECT_EQ(std::make_pair(y->stations[1].devices, y->stations[1].passed),
              std::make_pair(ended, passing));
    ASSERT_EQ(y->runs.size(), 2u);
    EXPECT_EQ(y->runs[0].station, "line-b");

    const std::optional<PlantPareto> p = plant_pareto(*db, period, error);
    ASSERT_TRUE(p) << error;
    auto bars = [](const std::vector<ParetoBar>& list) {
        std::vector<std::pair<std::string, int64_t>> out;
        for (const ParetoBar& b : list) out.emplace_back(b.name, b.failures);
        return out;
    };
    using Bars = std::vector<std::pair<std::string, int64_t>>;
    EXPECT_EQ(bars(p->items), (Bars{{"COM", 1}, {"LAN2", 1}}));
    EXPECT_EQ(bars(p->ports), (Bars{{"3", 2}, {"10", 1}}));

    const std::optional<PlantRetest> r = plant_retest(*db, period, error);
    ASSERT_TRUE(r) << error;
    EXPECT_EQ(r->devices, 2 + ended);
    EXPECT_EQ(r->failed, 2 + ended - passing);
    EXPECT_EQ(r->retested, 1);  // serial 1

    const std::optional<std::vector<LiveRun>> live = plant_live(*db, error);
    ASSERT_TRUE(live) << error;
    ASSERT_EQ(live->size(), 2u);
    EXPECT_EQ((*live)[1].state, "unattended");  // recorded running, no station holds it
    const std::unique_ptr<RunRecords> station = RunRecords::open(path, true, error);
    ASSERT_EQ(station->claim(2, error), Claim::taken) << error;
    EXPECT_EQ(plant_live(*db, error).value().at(1).state, "running");
    EXPECT_EQ((*live)[1].devices.size(), static_cast<std::size_t>(serial - 100 + 2));
    EXPECT_EQ((*live)[1].devices[1].verdict, "running");
    EXPECT_TRUE((*live)[1].devices[0].passed);
}

}  // namespace
}  // namespace ovik::station::test
