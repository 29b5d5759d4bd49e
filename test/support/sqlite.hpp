#pragma once

// Builds small SQLite fixtures for tests.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace tn::testing {

// Runs the statements on the database file (created when missing); a failure
// fails the calling test.
inline void ExecSQL(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    ADD_FAILURE() << "open " << path << ": " << (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return;
  }
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    ADD_FAILURE() << "exec on " << path << ": " << (err ? err : "") << "\n" << sql;
    sqlite3_free(err);
  }
  sqlite3_close(db);
}

// A text as an SQL literal.
inline std::string SQLText(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

}  // namespace tn::testing
