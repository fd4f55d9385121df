#include "station/records/run_db.h"

#include "station/records/json.h"
#include "station/records/run_db_backend.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <span>

namespace ovik::station {
namespace {

constexpr std::string_view POSTGRESQL_SCHEMES[] = {"postgresql://", "postgres://"};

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
    row.verdict = verdict_text(r.verdict);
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
        row.frame = hex_of(wire::encode_response(f));
    }
    return row;
}

std::optional<RunState> run_state_of(std::string_view name) {
    for (const RunState s : {RunState::running, RunState::interrupted, RunState::finished}) {
        if (name == run_state_name(s)) return s;
    }
    return std::nullopt;
}

AgentReport report_of_row(const std::string& address, std::optional<int64_t> started_at,
                          int64_t ended_at, const std::string& verdict, const std::string& download,
                          const std::string& reason, const std::string& frame) {
    AgentReport r;
    r.address = address;
    if (started_at) r.started_at = static_cast<uint32_t>(*started_at);
    r.ended_at = static_cast<uint32_t>(ended_at);
    // A name this station does not know is kept as lost: never read as a pass.
    r.verdict = Verdict::lost;
    for (int v = 0; v <= static_cast<int>(Verdict::interrupted); ++v) {
        if (verdict == verdict_text(static_cast<Verdict>(v))) r.verdict = static_cast<Verdict>(v);
    }
    for (int d = 0; d <= static_cast<int>(DownloadResult::lost); ++d) {
        const auto result = static_cast<DownloadResult>(d);
        if (download == download_result_name(result)) r.download = result;
    }
    r.reason = reason;
    r.record = frame_of_hex(frame);
    return r;
}

std::string newer_schema(int version) {
    return "it was written by a newer ovikstation (schema " + std::to_string(version) + ")";
}

}  // namespace records

const char* run_state_name(RunState state) {
    switch (state) {
        case RunState::running:
            return "running";
        case RunState::interrupted:
            return "interrupted";
        case RunState::finished:
            return "finished";
    }
    return "finished";
}

std::unique_ptr<RunDb> RunDb::open(const std::string& where, bool writable, std::string& error) {
    if (run_db_kind(where) == RunDbKind::postgresql) {
        return open_postgresql_run_db(where, writable, error);
    }
    return open_sqlite_run_db(where, writable, error);
}

}  // namespace ovik::station
