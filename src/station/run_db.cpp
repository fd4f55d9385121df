#include "station/run_db.h"

#include "station/run_db_backend.h"

#include <algorithm>
#include <cstdio>

namespace ovik::station {
namespace {

constexpr std::string_view POSTGRESQL_SCHEMES[] = {"postgresql://", "postgres://"};

std::string duration_text(Millis duration) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(duration.count()) / 1000.0);
    return text;
}

std::string or_dash(const std::string& text) {
    return text.empty() ? "-" : text;
}

}  // namespace

RunDbKind run_db_kind(std::string_view where) {
    for (const std::string_view scheme : POSTGRESQL_SCHEMES) {
        if (where.substr(0, scheme.size()) == scheme) return RunDbKind::postgresql;
    }
    return RunDbKind::sqlite;
}

std::string run_db_name(std::string_view where) {
    std::string shown(where);
    if (run_db_kind(where) == RunDbKind::sqlite) return shown;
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

namespace records {

DeviceRow device_row(const AgentReport& r) {
    DeviceRow row;
    row.address = r.address;
    if (r.started_at) row.started_at = *r.started_at;
    row.ended_at = r.ended_at;
    row.verdict = verdict_name(r.verdict);
    row.download = download_result_name(r.download);
    row.reason = r.reason;
    if (r.record) {
        const wire::ResponseFrame& f = *r.record;
        row.serial = f.serial;
        row.status = f.status;
        row.error = f.error;
        row.cycles = f.cycles;
        row.burntime = f.burntime;
        row.failed_items = failed_items_text(f);
        row.failed_ports = failed_ports_text(f);
        row.record = record_json(f, "");
    }
    return row;
}

std::string newer_schema(int version) {
    return "it was written by a newer ovikstation (schema " + std::to_string(version) + ")";
}

}  // namespace records

std::unique_ptr<RunDb> RunDb::open(const std::string& where, bool writable, std::string& error) {
    if (run_db_kind(where) == RunDbKind::postgresql) {
        return open_postgresql_run_db(where, writable, error);
    }
    return open_sqlite_run_db(where, writable, error);
}

std::string history_table(const std::vector<RunRecord>& runs) {
    std::vector<std::vector<Cell>> rows;
    rows.push_back({{"ENDED"},
                    {"STARTED"},
                    {"STATION"},
                    {"ADDRESS"},
                    {"VERDICT"},
                    {"CYCLES"},
                    {"BURN TIME"},
                    {"FAILED ITEMS"},
                    {"FAILED PORTS"},
                    {"DOWNLOAD"},
                    {"BAUD"},
                    {"FIRMWARE"},
                    {"DURATION"},
                    {"POLICY"}});
    for (const RunRecord& r : runs) {
        std::string policy;
        if (r.plan.declare_fail) policy = "--fail";
        if (r.plan.stop_all_on_fail)
            policy += (policy.empty() ? "" : " ") + std::string("--stop-all-on-fail");
        rows.push_back(
            {{local_time_text(r.ended_at)},
             {r.started_at ? local_time_text(*r.started_at) : "-"},
             {or_dash(r.station)},
             {r.address},
             {r.verdict},
             {r.cycles ? std::to_string(*r.cycles) : "-"},
             {r.burntime ? burn_time_text(*r.burntime) : "-"},
             {or_dash(r.failed_items)},
             {or_dash(r.failed_ports)},
             {r.download == download_result_name(DownloadResult::not_requested) ? "-" : r.download},
             {std::to_string(r.plan.baud)},
             {r.plan.firmware},
             {duration_text(r.plan.duration)},
             {or_dash(policy)}});
    }
    std::string text = table_text(rows, false);
    for (const RunRecord& r : runs) {
        if (!r.reason.empty()) text += local_time_text(r.ended_at) + ": " + r.reason + "\n";
    }
    return text;
}

}  // namespace ovik::station
