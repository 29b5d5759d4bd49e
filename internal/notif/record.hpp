#pragma once

// The notification record, how a client's notification becomes one, and the
// day files that hold them: one JSON line per record, one file per local day.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/value/value.hpp"

namespace tn::notif {

// One notification as a client sends it. Every member is optional on the wire.
struct RawNotification {
  std::string id;
  std::string app;
  std::string title;
  std::string body;
  std::string timestamp;
  std::string category;
  value::Value metadata;  // an object, or null when absent or not an object
};

// Lenient decoding of one item of an ingest body: a member of another JSON type
// than expected (or null) is left empty, the rest is still read.
RawNotification RawFromValue(const value::Value& v);

// One kept notification: one line of a day file.
struct StoredNotification {
  std::string clientLabel;       // omitted when empty
  std::string appName;
  std::string appDisplayName;    // omitted when empty
  std::string title;
  std::string content;
  std::string timestamp;
  std::string senderName;        // omitted when empty
  std::string conversationType;  // omitted when empty
  std::string conversationName;  // omitted when empty

  // The record in member order, with the optional members left out when empty.
  value::Value ToValue() const;
  bool operator==(const StoredNotification&) const = default;
};

// A record whose members view bytes owned by someone else (a day buffer, a
// decoder, or a StoredNotification).
struct RecordView {
  std::string_view clientLabel;
  std::string_view appName;
  std::string_view appDisplayName;
  std::string_view title;
  std::string_view content;
  std::string_view timestamp;
  std::string_view senderName;
  std::string_view conversationType;
  std::string_view conversationName;

  StoredNotification Materialize() const;
  static RecordView Of(const StoredNotification& r);
};

// Sets of record members, one bit per member in record order: a reader that
// needs only some members decodes only those.
namespace fields {
inline constexpr uint32_t kClientLabel = 1u << 0;
inline constexpr uint32_t kAppName = 1u << 1;
inline constexpr uint32_t kAppDisplayName = 1u << 2;
inline constexpr uint32_t kTitle = 1u << 3;
inline constexpr uint32_t kContent = 1u << 4;
inline constexpr uint32_t kTimestamp = 1u << 5;
inline constexpr uint32_t kSenderName = 1u << 6;
inline constexpr uint32_t kConversationType = 1u << 7;
inline constexpr uint32_t kConversationName = 1u << 8;
inline constexpr uint32_t kAll = (1u << 9) - 1;
}  // namespace fields

// A typed list of records.
value::Value RecordsValue(const std::vector<StoredNotification>& records, bool typed);

// ---- building a record ----

struct FeishuFields {
  bool applies = false;
  std::string title;
  std::string content;
  std::string sender;
  std::string conversationType;
  std::string conversationName;
};

struct Structured {
  std::string sender;
  std::string conversationType;
  std::string conversationName;
};

// The record the store keeps for a raw notification from a client label; pure.
// appDisplayName is left empty: the store fills it in.
StoredNotification buildStored(const RawNotification& raw, const std::string& client_label);
std::string buildFallbackContent(const RawNotification& raw);
FeishuFields normalizeFeishuFields(const RawNotification& raw);
bool isFeishuApp(std::string_view app);
bool isFeishuAppLabel(std::string_view title);
Structured deriveStructured(const RawNotification& raw);
// Searches objects (own members first) and arrays for a member whose trimmed,
// lower-cased name is key, at most four levels below the starting value.
bool findMetadataTextByKey(const value::Value& v, std::string_view key, int depth,
                           std::string* text);
std::string extractColonSender(std::string_view body);
std::string buildFeishuTitle(const std::string& raw_title, const Structured& s);
std::string buildFeishuContent(std::string_view body, const Structured& s);

// ---- day files ----

std::string dayFilePath(const std::string& dir, const std::string& date);
std::string legacyDayFilePath(const std::string& dir, const std::string& date);

// One compact line per record (optional members left out when empty, "<", ">",
// "&" escaped), each followed by a line feed.
std::string encodeJSONLines(const std::vector<StoredNotification>& records);
void appendJSONLine(std::string& out, const StoredNotification& r);

struct DecodedLines {
  std::vector<StoredNotification> records;
  int64_t bad = 0;
};
// Splits at line feeds, trims, skips blank pieces; a piece that is not a JSON
// object (or null) of text members is a bad line, skipped and counted.
DecodedLines decodeJSONLines(std::string_view bytes);

// The legacy form: the whole day as one JSON array of records (null reads as
// an empty day). False when the text does not decode; *error then says why.
bool decodeLegacyArray(std::string_view bytes, std::vector<StoredNotification>* out,
                       std::string* error);

// A date text that can safely name a day file: no separator, NUL or "..".
bool isSafeDateText(std::string_view date);

// The day's records as the command side reads them: the .jsonl file, else the
// legacy file, else nothing.
std::vector<StoredNotification> readDateFile(const std::string& dir, const std::string& date);
// The number of records readDateFile would return, without building them.
int64_t countDateRecords(const std::string& dir, const std::string& date);

// Dates that have a day file, newest first.
std::vector<std::string> listDateKeys(const std::string& dir);

}  // namespace tn::notif
