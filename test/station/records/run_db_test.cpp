// Run records: which database --db names, how it shows in messages, and an SQLite file of the
// first schema brought up to date (or read as it is) by a newer station.
#include <gtest/gtest.h>
#include <sqlite3.h>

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
        // An '@' after the host belongs to the path or the query, not to the user.
        {"postgresql://db.plant/runs?application_name=a@b", RunDbKind::postgresql,
         "postgresql://db.plant/runs?application_name=a@b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run_db_kind(c.where), c.kind) << c.where;
        EXPECT_EQ(run_db_name(c.where), c.shown) << c.where;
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
    EXPECT_EQ(user_version(path), 4);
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
