// Pages captured by the browser extension: POST /web-pages stores one,
// GET /web-pages/status tells which hashes are saved, GET /web-pages/index
// lists them newest first.

#include "internal/daemon/api.hpp"
#include "internal/daemon/server.hpp"
#include "internal/text/text.hpp"
#include "internal/webpage/store.hpp"

namespace tn::daemon {

void server::handleWebPageIngest(const http::Request& r, http::Response& w,
                                 const std::string& label) {
  webpage::Payload p;
  if (!decodeBody(w, r, [&](const value::Value& v) { return webpage::PayloadFromValue(v, &p); }))
    return;
  // Three outcomes: stored (200 with the result), a refusal answered with its own status, code and
  // message, or any other failure as 500 WEB_PAGE_WRITE_FAILED.
  auto res = webpage::Ingest(ctx.Paths.WebPages, label, logger.get(), p);
  if (res.ok()) {
    writeJSON(w, 200, res->ToValue());
  } else if (auto refused = webpage::AsRefusal(res.error())) {
    writeJSON(w, refused->Status, errBody(refused->Code, refused->Message));
  } else {
    writeJSON(w, 500, errBody("WEB_PAGE_WRITE_FAILED", res.error().Text()));
  }
}

void server::handleWebPageStatus(const http::Request& r, http::Response& w) {
  value::Value answer = value::Value::Map();
  // Every h query value is a hash to look up; saved comes straight from the store.
  answer.Set("saved", webpage::Status(ctx.Paths.WebPages, queryValues(r.rawQuery, "h")));
  writeJSON(w, 200, answer);
}

void server::handleWebPageIndex(const http::Request& r, http::Response& w) {
  std::vector<webpage::Entry> entries = webpage::ReadIndex(ctx.Paths.WebPages);
  webpage::SortByCapturedDesc(entries);
  std::vector<std::string> fields;
  std::string wanted = text::TrimSpaceCopy(queryValue(r.rawQuery, "fields"));
  // Splits on commas and keeps empty pieces, e.g. "url,,title" gives url, "", title, and a
  // trailing comma adds an empty last piece. A blank value gives no fields.
  for (size_t pos = 0; !wanted.empty() && pos <= wanted.size();) {
    size_t comma = wanted.find(',', pos);
    fields.push_back(wanted.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  value::Value answer = value::Value::Map();
  answer.Set("pages", webpage::ProjectFields(entries, fields));
  writeJSON(w, 200, answer);
}

}  // namespace tn::daemon
