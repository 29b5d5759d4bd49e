/*
 * Builds the SQL a voice-input history database needs in tests: two CREATE TABLE texts and an
 * INSERT made from a VoiceRow. A test runs the schema first, then one VoiceInsert per row, so each
 * row's defaults describe one successful insertion unless changed.
 */
#pragma once

// A voice-input history database as the voice-input app lays it out, for tests.

#include <cstdint>
#include <optional>
#include <string>

#include "test/support/sqlite.hpp"

namespace tn::testing {

// VoiceInsert never fills extra_col, so it stays NULL in every row.
inline const char* kVoiceHistorySchema =
    "CREATE TABLE agent_voice_history_v1 ("
    " id INTEGER PRIMARY KEY, started_at_ms INTEGER NOT NULL, ended_at_ms INTEGER NOT NULL,"
    " timezone_offset_min INTEGER NOT NULL, duration_ms INTEGER NOT NULL, platform TEXT,"
    " app_id TEXT, app_name TEXT, window_title TEXT, text TEXT, language TEXT,"
    " char_count INTEGER NOT NULL, result_status TEXT, audio_rel_path TEXT, extra_col TEXT);";

inline const char* kVoiceUsageSchema =
    "CREATE TABLE agent_voice_usage_daily_v1 (local_date TEXT PRIMARY KEY,"
    " successful_count INTEGER, duration_ms INTEGER, char_count INTEGER, updated_at_ms INTEGER);";

struct VoiceRow {
  int64_t id = 0;
  // ended_at_ms is derived as started plus duration; started 1000 with the default duration 1200
  // gives 2200.
  int64_t started = 0;
  int64_t offset_min = 0;
  std::optional<std::string> app = "Notes";
  std::optional<std::string> text = "hello";
  std::optional<std::string> title;
  std::optional<std::string> language;
  std::optional<std::string> status = "inserted";
  std::optional<std::string> audio;
  int64_t duration = 1200;
  std::optional<std::string> platform = "macos";
};

// An empty optional becomes the bare keyword NULL; a set value goes through SQLText.
inline std::string SQLValue(const std::optional<std::string>& v) {
  return v ? SQLText(*v) : "NULL";
}

// app_id is always 'app.id', and char_count is the byte size of text ("hello" gives 5), or 0 when
// text is null.
inline std::string VoiceInsert(const VoiceRow& r) {
  return "INSERT INTO agent_voice_history_v1 (id, started_at_ms, ended_at_ms,"
         " timezone_offset_min, duration_ms, platform, app_id, app_name, window_title, text,"
         " language, char_count, result_status, audio_rel_path) VALUES (" +
         std::to_string(r.id) + ", " + std::to_string(r.started) + ", " +
         std::to_string(r.started + r.duration) + ", " + std::to_string(r.offset_min) + ", " +
         std::to_string(r.duration) + ", " + SQLValue(r.platform) + ", 'app.id', " +
         SQLValue(r.app) + ", " + SQLValue(r.title) + ", " + SQLValue(r.text) + ", " +
         SQLValue(r.language) + ", " + std::to_string(r.text ? r.text->size() : 0) + ", " +
         SQLValue(r.status) + ", " + SQLValue(r.audio) + ");";
}

}  // namespace tn::testing
