#pragma once
// The columns of a run's row, the same in both stores (history_sqlite.*, history_postgres.*) and
// in what `history` writes (JSON, CSV): their names and the field of HistoryRow each one holds, in
// one order, and the filter's clauses over them. A store binds a row's values, or reads a stored
// row back, by visiting its fields in that order.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "history_store.h"

namespace zfota {

// What an empty text column stores: NULL, or the empty text (the run id, its times, the command
// and the verdict are never NULL).
enum class EmptyText { Null, Kept };

// Calls the visitor once a column, in the columns' order, with the column's name and the row's
// field:
//   v.text(name, std::string& field, EmptyText)
//   v.number(name, int64_t& or int& field)            (the exit code is an int)
//   v.optionalNumber(name, std::optional<int64_t>& field)   NULL when there is none
// Row is HistoryRow, to read a stored row into it, or const HistoryRow, to write one.
template <class Row, class Visitor>
void visitHistoryColumns(Row& row, Visitor&& v) {
    static_assert(std::is_same_v<std::remove_const_t<Row>, HistoryRow>, "a HistoryRow");
    v.text("run_id", row.runId, EmptyText::Kept);
    v.text("started_at", row.startedAt, EmptyText::Kept);
    v.text("ended_at", row.endedAt, EmptyText::Kept);
    v.text("command", row.command, EmptyText::Kept);
    v.text("serial", row.serial, EmptyText::Null);
    v.text("device", row.device, EmptyText::Null);
    v.text("usb_port", row.usbPort, EmptyText::Null);
    v.text("product", row.product, EmptyText::Null);
    v.text("target", row.target, EmptyText::Null);
    v.text("version_before", row.versionBefore, EmptyText::Null);
    v.text("version_after", row.versionAfter, EmptyText::Null);
    v.text("partner_version_before", row.partnerVersionBefore, EmptyText::Null);
    v.text("partner_version_after", row.partnerVersionAfter, EmptyText::Null);
    v.text("image", row.image, EmptyText::Null);
    v.text("image_sha256", row.imageSha256, EmptyText::Null);
    v.text("partner_image", row.partnerImage, EmptyText::Null);
    v.text("partner_image_sha256", row.partnerImageSha256, EmptyText::Null);
    v.number("bytes_sent", row.bytesSent);
    v.optionalNumber("bytes_kept", row.bytesKept);
    v.text("stages", row.stages, EmptyText::Null);
    v.text("verdict", row.verdict, EmptyText::Kept);
    v.number("exit_code", row.exitCode);
    v.text("exit_class", row.exitClass, EmptyText::Null);
    v.text("reason", row.reason, EmptyText::Null);
    v.text("station", row.station, EmptyText::Null);
    v.text("tool_version", row.toolVersion, EmptyText::Null);
    v.text("library_version", row.libraryVersion, EmptyText::Null);
}

struct HistoryColumns {
    std::vector<std::string> names;
    std::string list;  // "run_id, started_at, …", for the statements
    int count = 0;
};

// Collects the columns' names.
struct HistoryColumnNames {
    HistoryColumns columns;
    void add(const char* name) {
        columns.list += (columns.count++ > 0 ? ", " : "") + std::string(name);
        columns.names.emplace_back(name);
    }
    void text(const char* name, const std::string&, EmptyText) { add(name); }
    template <class N>
    void number(const char* name, const N&) {
        add(name);
    }
    void optionalNumber(const char* name, const std::optional<int64_t>&) { add(name); }
};

// The columns in the visiting order.
inline const HistoryColumns& historyColumns() {
    static const HistoryColumns columns = [] {
        HistoryColumnNames names;
        const HistoryRow row{};
        visitHistoryColumns(row, names);
        return names.columns;
    }();
    return columns;
}

// The filter's conditions, each " AND …", with the values they compare in the order of their
// parameters, written as the store numbers them (placeholder "?" gives "?1", "$" gives "$1");
// an empty field does not filter.
inline std::string historyFilterClauses(const HistoryFilter& filter, const char* placeholder,
                                        std::vector<const std::string*>& values) {
    std::string sql;
    // A clause may use its parameter twice.
    const auto where = [&](const std::string& value, const std::string& clause) {
        if (value.empty()) return;
        values.push_back(&value);
        const std::string n = placeholder + std::to_string(values.size());
        std::string text = clause;
        for (size_t p = text.find('#'); p != std::string::npos; p = text.find('#'))
            text.replace(p, 1, n);
        sql += text;
    };
    where(filter.serial, " AND serial = #");
    where(filter.since, " AND started_at >= #");
    where(filter.until, " AND started_at <= #");
    where(filter.verdict, " AND verdict = #");
    where(filter.imageSha256, " AND (image_sha256 = # OR partner_image_sha256 = #)");
    return sql;
}

}  // namespace zfota
