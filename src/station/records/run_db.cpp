#include "station/records/run_db.h"

#include "station/records/json.h"
#include "station/records/plant_queries.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <span>
#include <utility>

namespace ovik::station {
namespace {

constexpr std::string_view POSTGRESQL_SCHEMES[] = {"postgresql://", "postgres://"};
// A connection service of pg_service.conf, in libpq's key=value form: "service=plant".
constexpr std::string_view SERVICE_KEY = "service=";

// How a row names the verdict: a run not finished yet is "running".
std::string verdict_text(Verdict verdict) {
    return verdict == Verdict::pending ? "running" : verdict_name(verdict);
}

std::string hex_of(std::span<const uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const uint8_t b : bytes) {
        text += DIGITS[b >> 4];
        text += DIGITS[b & 0xF];
    }
    return text;
}

std::optional<wire::ResponseFrame> frame_of_hex(std::string_view text) {
    if (text.size() != wire::RESPONSE_FRAME_SIZE * 2) return std::nullopt;
    wire::ResponseBytes bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(&text[2 * i], &text[2 * i + 2], value, 16);
        if (ec != std::errc() || end != &text[2 * i + 2]) return std::nullopt;
        bytes[i] = static_cast<uint8_t>(value);
    }
    return wire::decode_response(bytes);
}

}  // namespace

RunDbKind run_db_kind(std::string_view where) {
    for (const std::string_view scheme : POSTGRESQL_SCHEMES) {
        if (where.substr(0, scheme.size()) == scheme) return RunDbKind::postgresql;
    }
    return where.starts_with(SERVICE_KEY) ? RunDbKind::postgresql : RunDbKind::sqlite;
}

std::string run_db_name(std::string_view where) {
    std::string shown(where);
    if (run_db_kind(where) == RunDbKind::sqlite) return shown;
    if (where.starts_with(SERVICE_KEY)) {
        // "service=plant password=x": each password's value up to the next space.
        constexpr std::string_view PASSWORD = "password=";
        for (std::size_t key = shown.find(PASSWORD); key != std::string::npos;
             key = shown.find(PASSWORD, key + 1)) {
            const std::size_t value = key + PASSWORD.size();
            shown.replace(value, std::min(shown.find(' ', value), shown.size()) - value, "***");
        }
        return shown;
    }
    // postgresql://user:password@host/...?password=...: the user information ends at the
    // authority's last '@', and only the part after its first ':' is secret.
    const std::size_t authority = shown.find("://") + 3;
    const std::size_t authority_end = std::min(shown.find_first_of("/?#", authority), shown.size());
    const std::size_t at = shown.rfind('@', authority_end - 1);
    if (at != std::string::npos && at >= authority) {
        const std::size_t colon = shown.find(':', authority);
        if (colon < at) shown.replace(colon + 1, at - colon - 1, "***");
    }
    const std::size_t query = shown.find('?');
    for (std::size_t key = query; key != std::string::npos; key = shown.find('&', key + 1)) {
        constexpr std::string_view PASSWORD = "password=";
        if (shown.compare(key + 1, PASSWORD.size(), PASSWORD) != 0) continue;
        const std::size_t value = key + 1 + PASSWORD.size();
        shown.replace(value, std::min(shown.find('&', value), shown.size()) - value, "***");
    }
    return shown;
}

namespace {

// The schema, step by step: SCHEMA[n] takes a database from version n to n + 1 (SQLite's
// user_version, PostgreSQL's ovikstation_schema). The first creates the tables; then which
// station recorded a run (files and databases that several stations share); then what a run
// that a station began needs to be taken back: where it stands, the agents' port, the report
// files and each agent's last frame; then the indexes of the plant page's queries (device runs
// by their end, with what the yield counts; the runs that did not pass; a station run's
// devices; each station's newest run).
std::vector<std::vector<std::string>> schema(const records::Dialect& d) {
    return {
        {std::string("CREATE TABLE IF NOT EXISTS station_runs (id ") + d.id_column +
             ", started_at BIGINT NOT NULL, ended_at BIGINT NOT NULL, baud BIGINT NOT NULL,"
             " firmware TEXT NOT NULL, duration_ms BIGINT NOT NULL,"
             " declare_fail SMALLINT NOT NULL, stop_all_on_fail SMALLINT NOT NULL)",
         std::string("CREATE TABLE IF NOT EXISTS device_runs (id ") + d.id_column +
             ", station_run BIGINT NOT NULL REFERENCES station_runs(id), serial BIGINT,"
             " address TEXT NOT NULL, started_at BIGINT, ended_at BIGINT NOT NULL,"
             " verdict TEXT NOT NULL, download TEXT NOT NULL, reason TEXT NOT NULL,"
             " status INTEGER, error INTEGER, cycles BIGINT, burntime BIGINT,"
             " failed_items TEXT NOT NULL, failed_ports TEXT NOT NULL, record " +
             d.json_column + ")",
         "CREATE INDEX IF NOT EXISTS device_runs_by_serial ON device_runs (serial, ended_at)"},
        {"ALTER TABLE station_runs ADD COLUMN station TEXT NOT NULL DEFAULT ''"},
        {"ALTER TABLE station_runs ADD COLUMN state TEXT NOT NULL DEFAULT 'finished'",
         "ALTER TABLE station_runs ADD COLUMN agent_port INTEGER NOT NULL DEFAULT 1033",
         "ALTER TABLE station_runs ADD COLUMN report_json TEXT NOT NULL DEFAULT ''",
         "ALTER TABLE station_runs ADD COLUMN report_csv TEXT NOT NULL DEFAULT ''",
         "ALTER TABLE station_runs ADD COLUMN report_junit TEXT NOT NULL DEFAULT ''",
         "ALTER TABLE device_runs ADD COLUMN frame TEXT"},
        // The verdict hook's calls, each until its program has taken the device's JSON.
        {std::string("CREATE TABLE IF NOT EXISTS verdict_hooks (id ") + d.id_column +
             ", station_run BIGINT NOT NULL REFERENCES station_runs(id),"
             " station TEXT NOT NULL, device TEXT NOT NULL, body TEXT NOT NULL,"
             " state TEXT NOT NULL, attempts INTEGER NOT NULL, status INTEGER,"
             " stderr TEXT NOT NULL, updated_at BIGINT NOT NULL)",
         "CREATE UNIQUE INDEX IF NOT EXISTS verdict_hooks_by_device"
         " ON verdict_hooks (station_run, device)",
         "CREATE INDEX IF NOT EXISTS verdict_hooks_by_state ON verdict_hooks (station, state)"},
        {"CREATE INDEX IF NOT EXISTS device_runs_by_end ON device_runs "
         "(ended_at, station_run, verdict, download, serial)",
         std::string("CREATE INDEX IF NOT EXISTS device_runs_not_passed ON device_runs "
                     "(ended_at) WHERE ") +
             records::NOT_PASSED,
         "CREATE INDEX IF NOT EXISTS device_runs_by_station_run ON device_runs (station_run)",
         "CREATE INDEX IF NOT EXISTS station_runs_by_station ON station_runs (station, id)"},
        // The messages for the plant's MQTT broker, kept until the broker took them (outbox.h).
        {std::string("CREATE TABLE IF NOT EXISTS outbox (id ") + d.id_column +
             ", station TEXT NOT NULL, run BIGINT NOT NULL, number BIGINT NOT NULL,"
             " topic TEXT NOT NULL, body TEXT NOT NULL, retained SMALLINT NOT NULL,"
             " sent_at BIGINT)",
         "CREATE INDEX IF NOT EXISTS outbox_unsent ON outbox (station, id) WHERE sent_at IS NULL",
         "CREATE INDEX IF NOT EXISTS outbox_by_run ON outbox (run, number)"},
    };
}
constexpr int SCHEMA_VERSION = 6;

std::string newer_schema(int version) {
    return "it was written by a newer ovikstation (schema " + std::to_string(version) + ")";
}

// A device row's values, $2 to $16 of DEVICE_INSERT and DEVICE_UPDATE; $1 is the run's id
// for a new row, the row's for one written before.
std::vector<records::Value> device_values(const StoredDevice& d) {
    const AgentReport& r = d.report;
    std::vector<records::Value> v{
        d.id != 0 ? d.id : d.run,
        std::monostate{},
        r.address,
        r.started_at ? records::Value(int64_t{*r.started_at}) : records::Value(),
        int64_t{r.ended_at},
        verdict_text(r.verdict),
        std::string(download_result_name(r.download)),
        r.reason,
        {},
        {},
        {},
        {},
        std::string(),
        std::string(),
        {},
        {}};
    if (r.record) {
        const wire::ResponseFrame& f = *r.record;
        v[1] = int64_t{f.serial};
        v[8] = int64_t{f.status};
        v[9] = int64_t{f.error};
        v[10] = int64_t{f.cycles};
        v[11] = int64_t{f.burntime};
        v[12] = failed_items_text(f);
        v[13] = failed_ports_text(f);
        v[14] = record_json(f, "");
        v[15] = hex_of(wire::encode_response(f));
    }
    return v;
}

constexpr const char* DEVICE_INSERT =
    "INSERT INTO device_runs (station_run, serial, address, started_at, ended_at, verdict, "
    "download, reason, status, error, cycles, burntime, failed_items, failed_ports, record, "
    "frame) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16) "
    "RETURNING id";
constexpr const char* DEVICE_UPDATE =
    "UPDATE device_runs SET serial = $2, address = $3, started_at = $4, ended_at = $5, "
    "verdict = $6, download = $7, reason = $8, status = $9, error = $10, cycles = $11, "
    "burntime = $12, failed_items = $13, failed_ports = $14, record = $15, frame = $16 "
    "WHERE id = $1 RETURNING id";

constexpr const char* RUN_ROW_COLUMNS =
    "station, started_at, ended_at, baud, firmware, duration_ms, declare_fail, stop_all_on_fail, "
    "state, agent_port, report_json, report_csv, report_junit";
constexpr const char* DEVICE_ROW_COLUMNS =
    "id, address, started_at, ended_at, verdict, download, reason, frame";

std::optional<StationRunState> run_state_of(std::string_view name) {
    for (const StationRunState s :
         {StationRunState::running, StationRunState::interrupted, StationRunState::finished}) {
        if (name == run_state_name(s)) return s;
    }
    return std::nullopt;
}

// A station run from a row of RUN_ROW_COLUMNS.
StationRun station_run_row(const records::Rows::Row& row) {
    StationRun r;
    r.station = row.text(0);
    r.started_at = static_cast<uint32_t>(row.number(1).value_or(0));
    r.ended_at = static_cast<uint32_t>(row.number(2).value_or(0));
    r.plan.baud = static_cast<uint32_t>(row.number(3).value_or(0));
    r.plan.firmware = row.text(4);
    r.plan.duration = Millis(row.number(5).value_or(0));
    r.plan.declare_fail = row.number(6).value_or(0) != 0;
    r.plan.stop_all_on_fail = row.number(7).value_or(0) != 0;
    r.state = run_state_of(row.text(8)).value_or(StationRunState::finished);
    r.agent_port = static_cast<uint16_t>(row.number(9).value_or(wire::AGENT_PORT));
    r.files = ReportFiles{row.text(10), row.text(11), row.text(12)};
    return r;
}

}  // namespace

// A verdict from its name in a row; a name this station does not know is kept as lost: never
// read as a pass.
Verdict verdict_of(const std::string& name) {
    for (int v = 0; v <= static_cast<int>(Verdict::interrupted); ++v) {
        if (name == verdict_text(static_cast<Verdict>(v))) return static_cast<Verdict>(v);
    }
    return Verdict::lost;
}

DownloadResult download_of(const std::string& name) {
    for (int v = 0; v <= static_cast<int>(DownloadResult::lost); ++v) {
        const auto result = static_cast<DownloadResult>(v);
        if (name == download_result_name(result)) return result;
    }
    return DownloadResult::not_requested;
}

namespace {

// A device of a stored run from a row of DEVICE_ROW_COLUMNS: the verdict and download result
// from their names, the record from the frame's bytes.
StoredDevice stored_device_row(const records::Rows::Row& row, int64_t run) {
    StoredDevice d;
    d.run = run;
    d.id = row.number(0).value_or(0);
    AgentReport& r = d.report;
    r.address = row.text(1);
    if (const std::optional<int64_t> started = row.number(2)) {
        r.started_at = static_cast<uint32_t>(*started);
    }
    r.ended_at = static_cast<uint32_t>(row.number(3).value_or(0));
    r.verdict = verdict_of(row.text(4));
    r.download = download_of(row.text(5));
    r.reason = row.text(6);
    r.record = frame_of_hex(row.text(7));
    return d;
}

// What the history selects, in this order, before the station's name.
constexpr const char* HISTORY_COLUMNS =
    "d.started_at, d.ended_at, d.address, d.verdict, d.download, d.reason, d.cycles, "
    "d.burntime, d.failed_items, d.failed_ports, s.baud, s.firmware, s.duration_ms, "
    "s.declare_fail, s.stop_all_on_fail, d.record";

RunRecord history_row(const records::Rows::Row& row) {
    auto number = [&row](int column) -> std::optional<uint32_t> {
        const std::optional<int64_t> value = row.number(column);
        if (!value) return std::nullopt;
        return static_cast<uint32_t>(*value);
    };
    RunRecord r;
    r.started_at = number(0);
    r.ended_at = number(1).value_or(0);
    r.address = row.text(2);
    r.verdict = row.text(3);
    r.download = row.text(4);
    r.passed = passes(verdict_of(r.verdict), download_of(r.download));
    r.reason = row.text(5);
    r.cycles = number(6);
    r.burntime = number(7);
    r.failed_items = row.text(8);
    r.failed_ports = row.text(9);
    r.plan.baud = number(10).value_or(0);
    r.plan.firmware = row.text(11);
    r.plan.duration = Millis(row.number(12).value_or(0));
    r.plan.declare_fail = row.number(13).value_or(0) != 0;
    r.plan.stop_all_on_fail = row.number(14).value_or(0) != 0;
    r.record = row.text(15);
    r.station = row.text(16);
    return r;
}

}  // namespace

namespace records {

std::optional<int64_t> Rows::Row::number(int column) const {
    const std::optional<std::string>& value = columns.at(static_cast<std::size_t>(column));
    if (!value) return std::nullopt;
    return std::strtoll(value->c_str(), nullptr, 10);
}

std::string Rows::Row::text(int column) const {
    return columns.at(static_cast<std::size_t>(column)).value_or("");
}

std::vector<std::optional<std::string>> device_columns(const StoredDevice& d) {
    const AgentReport& r = d.report;
    std::vector<std::optional<std::string>> columns{std::to_string(d.id),
                                                    r.address,
                                                    std::nullopt,
                                                    std::to_string(r.ended_at),
                                                    verdict_text(r.verdict),
                                                    std::string(download_result_name(r.download)),
                                                    r.reason,
                                                    std::nullopt};
    if (r.started_at) columns[2] = std::to_string(*r.started_at);
    if (r.record) columns[7] = hex_of(wire::encode_response(*r.record));
    return columns;
}

StoredDevice device_of_columns(const Rows::Row& row, int64_t run) {
    return stored_device_row(row, run);
}

}  // namespace records

const char* run_state_name(StationRunState state) {
    switch (state) {
        case StationRunState::running:
            return "running";
        case StationRunState::interrupted:
            return "interrupted";
        case StationRunState::finished:
            return "finished";
    }
    return "finished";
}

RunRecords::RunRecords(std::unique_ptr<records::RecordsConnection> connection)
    : c_(std::move(connection)) {}

RunRecords::~RunRecords() = default;

std::unique_ptr<records::RecordsConnection> records::connect(const std::string& where,
                                                             bool writable, std::string& error) {
    return run_db_kind(where) == RunDbKind::postgresql ? connect_postgresql(where, error)
                                                       : connect_sqlite(where, writable, error);
}

std::unique_ptr<RunRecords> RunRecords::open(const std::string& where, bool writable,
                                             std::string& error) {
    std::unique_ptr<records::RecordsConnection> c = records::connect(where, writable, error);
    if (!c) return nullptr;
    const std::optional<int> version = c->schema_version(error);
    if (!version) return nullptr;
    if (*version > SCHEMA_VERSION) {
        error = newer_schema(*version);
        return nullptr;
    }
    auto records = std::make_unique<RunRecords>(std::move(c));
    if (writable && *version < SCHEMA_VERSION && !records->migrate(error)) return nullptr;
    return records;
}

// Brings the schema to SCHEMA_VERSION. The version is read again inside the transaction:
// another station may have done the work since it was read first.
bool RunRecords::migrate(std::string& error) {
    if (!c_->begin_schema_change(error)) return false;
    records::Transaction t(*c_);
    const std::optional<int> version = c_->schema_version(error);
    if (!version) return false;
    if (*version > SCHEMA_VERSION) {
        error = newer_schema(*version);
        return false;
    }
    const std::vector<std::vector<std::string>> steps = schema(c_->dialect());
    for (std::size_t v = static_cast<std::size_t>(*version); v < steps.size(); ++v) {
        for (const std::string& sql : steps[v]) {
            if (!c_->query(sql, {}, error)) return false;
        }
    }
    return c_->set_schema_version(SCHEMA_VERSION, error) && t.commit(error);
}

std::optional<int64_t> RunRecords::begin_run(const StationRun& run, std::string& error) {
    std::optional<int64_t> id;
    const bool ok = records::retried(
        *c_,
        [&] {
            records::Transaction t(*c_, c_->dialect().begin_write, error);
            if (!t.open()) return false;
            const records::Value values[] = {run.station,
                                             int64_t{run.started_at},
                                             int64_t{run.ended_at},
                                             int64_t{run.plan.baud},
                                             run.plan.firmware,
                                             int64_t{run.plan.duration.count()},
                                             int64_t{run.plan.declare_fail ? 1 : 0},
                                             int64_t{run.plan.stop_all_on_fail ? 1 : 0},
                                             std::string(run_state_name(run.state)),
                                             int64_t{run.agent_port},
                                             run.files.json,
                                             run.files.csv,
                                             run.files.junit};
            const std::optional<records::Rows> r =
                c_->query(std::string("INSERT INTO station_runs (") + RUN_ROW_COLUMNS +
                              ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13) "
                              "RETURNING id",
                          values, error);
            if (!r) return false;
            const int64_t new_id = (*r)[0].number(0).value_or(0);
            // Locked before the row can be seen, so no other station takes it in between.
            if (c_->lock_run(new_id, error) != Claim::taken) {
                if (error.empty()) error = "run " + std::to_string(new_id) + " is locked already";
                return false;
            }
            if (!t.commit(error)) {
                c_->unlock_run(new_id);
                return false;
            }
            id = new_id;
            return true;
        },
        error);
    return ok ? id : std::nullopt;
}

bool RunRecords::save_devices(const std::vector<StoredDevice*>& devices, std::string& error) {
    return write(devices, {}, error);
}

bool RunRecords::end_run(int64_t run, StationRunState state, uint32_t ended_at,
                         std::string& error) {
    return write({}, {RunEnd{run, state, ended_at}}, error);
}

bool RunRecords::write(const std::vector<StoredDevice*>& devices, const std::vector<RunEnd>& ends,
                       std::string& error) {
    const bool ok = records::retried(
        *c_,
        [&] {
            records::Transaction t(*c_, c_->dialect().begin_write, error);
            if (!t.open()) return false;
            std::vector<std::pair<StoredDevice*, int64_t>> ids;  // set once committed
            for (StoredDevice* d : devices) {
                const std::vector<records::Value> values = device_values(*d);
                const std::optional<records::Rows> r =
                    c_->query(d->id != 0 ? DEVICE_UPDATE : DEVICE_INSERT, values, error);
                if (!r) return false;
                if (r->size() != 1) {
                    error = "no row " + std::to_string(d->id) + " in device_runs";
                    return false;
                }
                ids.emplace_back(d, (*r)[0].number(0).value_or(0));
            }
            for (const RunEnd& e : ends) {
                const records::Value values[] = {e.run, std::string(run_state_name(e.state)),
                                                 int64_t{e.ended_at}};
                if (!c_->query("UPDATE station_runs SET state = $2, ended_at = $3 WHERE id = $1",
                               values, error)) {
                    return false;
                }
            }
            if (!t.commit(error)) return false;
            for (const auto& [d, id] : ids) d->id = id;
            return true;
        },
        error);
    if (ok) {
        for (const RunEnd& e : ends) c_->unlock_run(e.run);
    }
    return ok;
}

std::optional<std::vector<int64_t>> RunRecords::unfinished_runs(
    const std::optional<std::string>& station, std::string& error) {
    std::vector<records::Value> key;
    if (station) key.emplace_back(*station);
    const std::optional<records::Rows> r =
        c_->query(station ? "SELECT id FROM station_runs WHERE station = $1 AND state <> "
                            "'finished' ORDER BY id"
                          : "SELECT id FROM station_runs WHERE state <> 'finished' ORDER BY id",
                  key, error);
    if (!r) return std::nullopt;
    std::vector<int64_t> runs;
    runs.reserve(r->size());
    for (std::size_t i = 0; i < r->size(); ++i) runs.push_back((*r)[i].number(0).value_or(0));
    return runs;
}

Claim RunRecords::claim(int64_t run, std::string& error) {
    return c_->lock_run(run, error);
}

std::optional<bool> RunRecords::run_held(int64_t run, std::string& error) {
    return c_->run_held(run, error);
}

std::optional<StoredRun> RunRecords::load_run(int64_t run, std::string& error) {
    const records::Value key[] = {run};
    const std::optional<records::Rows> r = c_->query(
        std::string("SELECT ") + RUN_ROW_COLUMNS + " FROM station_runs WHERE id = $1", key, error);
    if (!r) return std::nullopt;
    if (r->size() != 1) {
        error = "no run " + std::to_string(run);
        return std::nullopt;
    }
    StoredRun stored;
    stored.id = run;
    stored.run = station_run_row((*r)[0]);
    const std::optional<records::Rows> d =
        c_->query(std::string("SELECT ") + DEVICE_ROW_COLUMNS +
                      " FROM device_runs WHERE station_run = $1 ORDER BY id",
                  key, error);
    if (!d) return std::nullopt;
    for (std::size_t i = 0; i < d->size(); ++i) {
        stored.devices.push_back(stored_device_row((*d)[i], run));
    }
    return stored;
}

std::optional<std::vector<RunRecord>> RunRecords::history(uint32_t serial, std::string& error) {
    const std::optional<int> version = c_->schema_version(error);
    if (!version) return std::nullopt;
    std::vector<RunRecord> runs;
    if (*version == 0) return runs;  // no run was ever written to it

    // Files of the first schema, opened read-only, are read as they are.
    const std::string sql = std::string("SELECT ") + HISTORY_COLUMNS +
                            (*version >= 2 ? ", s.station" : ", ''") +
                            " FROM device_runs d JOIN station_runs s ON s.id = d.station_run "
                            "WHERE d.serial = $1 ORDER BY d.ended_at = 0 DESC, d.ended_at DESC, "
                            "d.id DESC";
    const records::Value key[] = {int64_t{serial}};
    const std::optional<records::Rows> r = c_->query(sql, key, error);
    if (!r) return std::nullopt;
    for (std::size_t i = 0; i < r->size(); ++i) runs.push_back(history_row((*r)[i]));
    return runs;
}

void RunRecords::set_patience(std::chrono::milliseconds patience) {
    c_->set_patience(patience);
}

void RunRecords::release(int64_t run) {
    c_->unlock_run(run);
}

std::chrono::milliseconds RunRecords::writer_patience() const {
    return c_->writer_patience();
}

std::optional<records::Rows> RunRecords::read(std::string_view sql,
                                              std::span<const records::Value> params,
                                              std::string& error) {
    return c_->query(sql, params, error);
}

std::optional<int> RunRecords::schema_version(std::string& error) {
    return c_->schema_version(error);
}

std::string RunRecords::folder() const {
    return c_->folder();
}

}  // namespace ovik::station
