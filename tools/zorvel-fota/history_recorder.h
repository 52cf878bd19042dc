#pragma once
// Helpers shared by the history's commands (Linux build).

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "history_store.h"

namespace zfota {

class SqliteHistory;
struct HistoryOptions;

// The file or URL the history goes to (see HistoryOptions).
std::string historyTarget(const HistoryOptions& options);
// How messages name it: a file in quotes, a URL without its password.
std::string historyName(const std::string& where);
nlohmann::json historyRowJson(const HistoryRow& row);
// Sends every row the station keeps for the server; sent counts them.
bool sendPendingRows(SqliteHistory& local, HistoryStore& server, size_t& sent, std::string& why);
// The rows of the history that fit, newest first (history_command.cpp).
bool queryHistory(const HistoryOptions& options, const HistoryFilter& filter,
                  std::vector<HistoryRow>& rows, std::string& why);
// The USB port of a hidraw node, or empty.
std::string usbPortOf(const std::string& path);

}  // namespace zfota
