/*
 * Turns command results and errors into text for a stream: compact JSON, indented JSON,
 * newline-delimited JSON or an aligned table. The *Text functions build the text, and the Render
 * functions write and flush it. For a table, rows are picked by tableRows, with a fallback to
 * indented JSON. Cells are padded by display width, so wide characters take two columns and
 * combining marks none.
 */
#include "internal/output/output.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>

#include "internal/text/text.hpp"

namespace tn::output {

using value::Kind;
using value::Value;

// Empty or "auto" gives pretty output on a terminal and compact JSON otherwise.
errs::Result<Format> ResolveFormat(const std::string& v, bool is_tty) {
  if (v.empty() || v == "auto") return Format(is_tty ? kPretty : kJSON);
  for (const char* f : {kJSON, kPretty, kTable, kNDJSON})
    if (v == f) return Format(f);
  return errs::New("TANDREL_INVALID_ARGUMENT", "不支持的输出格式：" + v)
      .WithHint("可选值：json | pretty | table | ndjson | auto");
}

// Any character device counts, /dev/null included.
bool StdoutIsTTY() {
  struct stat st;
  if (fstat(STDOUT_FILENO, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

std::string marshalJSON(const Value& v, bool indented) {
  value::WriteOptions o;
  o.indent = indented;
  return value::Write(v, o);
}

void writeLine(std::FILE* w, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), w);
  // Empty text still prints one newline.
  if (text.empty() || text.back() != '\n') std::fputc('\n', w);
  std::fflush(w);
}

std::string ResultText(const Value& result, const Format& format) {
  if (format == kJSON) return marshalJSON(result, false) + "\n";
  if (format == kPretty) return marshalJSON(result, true) + "\n";
  // One line per list element, so an empty list prints nothing.
  if (format == kNDJSON) {
    if (result.IsList()) {
      std::string out;
      for (const auto& e : result.items()) out += marshalJSON(e, false) + "\n";
      return out;
    }
    return marshalJSON(result, false) + "\n";
  }
  if (format == kTable) {
    std::string t = renderTable(result);
    if (t.empty() || t.back() != '\n') t += '\n';
    return t;
  }
  return "";
}

// Errors are always a JSON envelope, indented only for pretty output; table and NDJSON output get
// compact JSON.
std::string ErrorText(const errs::Error& err, const Format& format) {
  Value inner = Value::Map();
  if (err.IsStructured()) {
    inner = err.Payload();
  } else {
    inner.Set("code", "TANDREL_UNKNOWN");
    inner.Set("message", err.Text());
  }
  Value env = Value::Map();
  env.Set("ok", false);
  env.Set("error", std::move(inner));
  return marshalJSON(env, format == kPretty) + "\n";
}

void RenderResult(std::FILE* w, const Value& result, const Format& format) {
  std::string t = ResultText(result, format);
  std::fwrite(t.data(), 1, t.size(), w);
  std::fflush(w);
}

void RenderError(std::FILE* w, const errs::Error& err, const Format& format) {
  std::string t = ErrorText(err, format);
  std::fwrite(t.data(), 1, t.size(), w);
  std::fflush(w);
}

// The rows point into v, which must outlive them. A list gives one row per element, and a map with
// exactly one list member uses that list. With no list member, a single map member becomes the
// only row. {"a":[1],"b":[2]} is not tabular.
Rows tableRows(const Value& v) {
  Rows r;
  if (v.IsList()) {
    for (const auto& e : v.items()) r.rows.push_back(&e);
    r.tabular = true;
    return r;
  }
  if (v.IsMap()) {
    const Value* list = nullptr;
    int lists = 0;
    for (const auto& m : v.members()) {
      if (m.second.IsList()) {
        ++lists;
        list = &m.second;
      }
    }
    if (lists == 1) {
      for (const auto& e : list->items()) r.rows.push_back(&e);
      r.tabular = true;
      return r;
    }
    if (lists == 0) {
      const Value* map = nullptr;
      int maps = 0;
      for (const auto& m : v.members()) {
        if (m.second.IsMap()) {
          ++maps;
          map = &m.second;
        }
      }
      if (maps == 1) {
        r.rows.push_back(map);
        r.tabular = true;
      }
    }
  }
  return r;
}

namespace {

// Missing members and nulls give empty cells; nested values appear as compact JSON.
std::string cellText(const Value* v) {
  if (!v) return "";
  switch (v->kind()) {
    case Kind::kNull:
      return "";
    case Kind::kString:
      return v->AsString();
    case Kind::kBool:
      return v->AsBool() ? "true" : "false";
    case Kind::kInt:
      return std::to_string(v->AsInt());
    case Kind::kDouble:
      return value::FormatNumberG(v->AsDouble());
    default:
      // maps, lists, and the plain form of records and typed lists
      return marshalJSON(*v, false);
  }
}

void pad(std::string& out, const std::string& cell, int width) {
  out += cell;
  int w = displayWidth(cell);
  if (w < width) out.append(static_cast<size_t>(width - w), ' ');
}

}  // namespace

// Columns are the union of member names, in order of first appearance. Each column is as wide as
// its widest header or cell: header "id" with cells "1" and "100" gives width 3. Rows are joined
// by newlines, with none after the last.
std::string renderTable(const Value& v) {
  Rows r = tableRows(v);
  if (!r.tabular) return marshalJSON(v, true);
  if (r.rows.empty()) return "(no data)";
  for (const Value* row : r.rows)
    if (!row->IsMap()) return marshalJSON(v, true);

  std::vector<std::string> cols;
  for (const Value* row : r.rows)
    for (const auto& m : row->members())
      if (std::find(cols.begin(), cols.end(), m.first) == cols.end()) cols.push_back(m.first);

  std::vector<std::vector<std::string>> cells;
  std::vector<int> widths;
  for (const auto& c : cols) widths.push_back(displayWidth(c));
  for (const Value* row : r.rows) {
    std::vector<std::string> line;
    for (size_t i = 0; i < cols.size(); ++i) {
      line.push_back(cellText(row->Find(cols[i])));
      widths[i] = std::max(widths[i], displayWidth(line.back()));
    }
    cells.push_back(std::move(line));
  }

  std::string out;
  auto emit = [&](const std::vector<std::string>& line) {
    for (size_t i = 0; i < line.size(); ++i) {
      if (i > 0) out += "  ";
      pad(out, line[i], widths[i]);
    }
  };
  emit(cols);
  out += '\n';
  std::vector<std::string> dashes;
  for (int w : widths) dashes.emplace_back(static_cast<size_t>(w), '-');
  emit(dashes);
  for (const auto& line : cells) {
    out += '\n';
    emit(line);
  }
  return out;
}

// The listed code point ranges count as two columns; any other non-ASCII point counts as one.
bool isWideRune(uint32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || c == 0x2329 || c == 0x232A ||
         (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) || (c >= 0xAC00 && c <= 0xD7A3) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE10 && c <= 0xFE19) ||
         (c >= 0xFE30 && c <= 0xFE6F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1FAFF) ||
         (c >= 0x20000 && c <= 0x3FFFD);
}

// Each ASCII byte counts as one column, control bytes included. Nonspacing and enclosing marks
// count as zero, so "e" plus a combining accent has width 1.
int displayWidth(std::string_view s) {
  int w = 0;
  size_t i = 0;
  while (i < s.size()) {
    uint32_t r = text::DecodeRune(s, &i);
    if (r < 0x80) {
      ++w;
      continue;
    }
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
    if (cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME) continue;
    w += isWideRune(r) ? 2 : 1;
  }
  return w;
}

}  // namespace tn::output
