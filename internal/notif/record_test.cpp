/*
 * Unit tests for turning raw notifications into stored records, for the JSON-lines day format and
 * for reading day files from a folder. buildStored, buildFallbackContent, findMetadataTextByKey
 * and extractColonSender are checked against fixed inputs, with Feishu/Lark handling in a table of
 * cases. decodeJSONLines and LineDecoder are compared with the general JSON parser over thousands
 * of randomly mutated lines. forEachPieceWith and NeedleScan are compared with plain string
 * searches. listDateKeys, readDateFile and countDateRecords run against files written into a
 * temporary folder.
 */
#include "internal/notif/record.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "internal/notif/jsonl.hpp"
#include "internal/text/text.hpp"
#include "test/support/testsupport.hpp"

namespace tn::notif {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Builds a raw notification with a fixed timestamp. Metadata is parsed only when the JSON text is
// non-empty, so an empty string leaves metadata at its default. A parse failure is reported
// through EXPECT_TRUE, but the record is still returned.
RawNotification raw(std::string app, std::string title, std::string body,
                    std::string metadata_json = "", std::string category = "") {
  RawNotification r;
  r.app = std::move(app);
  r.title = std::move(title);
  r.body = std::move(body);
  r.timestamp = "2026-03-01T09:00:00+08:00";
  r.category = std::move(category);
  if (!metadata_json.empty()) {
    value::Value m;
    EXPECT_TRUE(value::Parse(metadata_json, &m)) << metadata_json;
    r.metadata = m;
  }
  return r;
}

TEST(BuildStored, PlainApps) {
  // An empty app becomes "Unknown". The body loses its surrounding blanks and line feed, while the
  // title keeps its spaces.
  auto s = buildStored(raw("", "  Hi  ", "  hello \n"), "phone");
  EXPECT_EQ(s.clientLabel, "phone");
  EXPECT_EQ(s.appName, "Unknown");
  EXPECT_EQ(s.appDisplayName, "");  // the store fills it in
  EXPECT_EQ(s.title, "  Hi  ");      // titles stay as sent
  EXPECT_EQ(s.content, "hello");
  EXPECT_EQ(s.timestamp, "2026-03-01T09:00:00+08:00");
  // Concatenating the three strings checks in one step that all of them are empty.
  EXPECT_EQ(s.senderName + s.conversationType + s.conversationName, "");

  // Not a Feishu/Lark app: metadata subtitles change nothing.
  s = buildStored(raw("com.slack", "Ops", "deploy", R"({"subtitle":"Release"})"), "x");
  EXPECT_EQ(s.title, "Ops");
  EXPECT_EQ(s.content, "deploy");
  EXPECT_EQ(s.conversationType, "");
}

TEST(BuildStored, FallbackContent) {
  // A body of blanks only, with no category or metadata, gives the single dash.
  EXPECT_EQ(buildFallbackContent(raw("a", "t", " \t\n")), "-");
  // Metadata keys come out sorted ("b" before "a" in the input, "a" first in the output), and the
  // two parts are joined with " ; ".
  EXPECT_EQ(buildFallbackContent(raw("a", "t", " ", R"({"b":1,"a":"x"})", "im")),
            "category:im ; metadata:{\"a\":\"x\",\"b\":1}");
  // An empty metadata object adds nothing, and the category is kept with its spaces untrimmed.
  EXPECT_EQ(buildFallbackContent(raw("a", "t", "", "{}", " im ")), "category: im ");
  EXPECT_EQ(buildFallbackContent(raw("a", "t", "", R"({"k":[1.5,null,"<"]})")),
            "metadata:{\"k\":[1.5,null,\"<\"]}");
}

TEST(BuildStored, FeishuNormalisation) {
  struct Case {
    const char* name;
    RawNotification in;
    const char* title;
    const char* content;
    const char* sender;
    const char* type;
    const char* conv;
  };
  // The key "Subtitle " differs from "subtitle" in case and has a trailing space, yet the first
  // case still finds it and trims the value to "Release".
  const char* nested = R"({"extra":{"Subtitle ":"  Release  "}})";
  // The apps treated as Feishu/Lark are the package name, "Feishu", "feishu", "飞书" and any name
  // containing "Lark". A title that is itself an app label ("飞书", " LARK ") lets the sender be
  // taken from the body's colon prefix.
  const Case cases[] = {
      {"group from nested subtitle", raw("com.ss.android.lark", "  Ops  ", "deploy done", nested),
       "Release", "Ops: deploy done", "Ops", "group", "Release"},
      {"group body already prefixed", raw("Feishu", "Ops", "Ops：deploy done", nested), "Release",
       "Ops：deploy done", "Ops", "group", "Release"},
      {"app name containing lark", raw("MyLarkNotes", "Ops", "hi", nested), "Release", "Ops: hi",
       "Ops", "group", "Release"},
      {"non-text subtitle is private", raw("飞书", " Ann ", "Ann: hi", R"({"subtitle":5})"), "Ann",
       "hi", "Ann", "private", ""},
      {"colon sender from the app label", raw("feishu", "飞书", "Sam:  see you"), "Sam", "see you",
       "Sam", "private", ""},
      {"full-width colon sender", raw("feishu", " LARK ", "Sam： ok"), "Sam", "ok", "Sam",
       "private", ""},
      {"leading colon derives nothing", raw("feishu", "飞书", ":Sam: see you"), "飞书",
       ":Sam: see you", "", "", ""},
      {"title not an app label", raw("feishu", "Sam", "Sam: hi"), "Sam", "Sam: hi", "", "", ""},
      {"empty body falls back", raw("feishu", "Ops", "  ", nested), "Release",
       "metadata:{\"extra\":{\"Subtitle \":\"  Release  \"}}", "Ops", "group", "Release"},
  };
  for (const auto& c : cases) {
    auto s = buildStored(c.in, "default");
    EXPECT_EQ(s.title, c.title) << c.name;
    EXPECT_EQ(s.content, c.content) << c.name;
    EXPECT_EQ(s.senderName, c.sender) << c.name;
    EXPECT_EQ(s.conversationType, c.type) << c.name;
    EXPECT_EQ(s.conversationName, c.conv) << c.name;
  }
}

TEST(BuildStored, MetadataSearchDepthAndOrder) {
  std::string text;
  value::Value v;
  // Four levels below the metadata object are searched, five are not.
  ASSERT_TRUE(value::Parse(R"({"a":{"b":{"c":{"d":{"subtitle":"x"}}}}})", &v));
  EXPECT_TRUE(findMetadataTextByKey(v, "subtitle", 0, &text));
  EXPECT_EQ(text, "x");
  ASSERT_TRUE(value::Parse(R"({"a":{"b":{"c":{"d":{"e":{"subtitle":"x"}}}}}})", &v));
  EXPECT_FALSE(findMetadataTextByKey(v, "subtitle", 0, &text));
  // Own members come before nested ones; arrays are searched too.
  ASSERT_TRUE(value::Parse(R"({"a":{"subtitle":"deep"},"z":[{"subtitle":"x"}],"SUBTITLE":" own "})",
                           &v));
  EXPECT_TRUE(findMetadataTextByKey(v, "subtitle", 0, &text));
  EXPECT_EQ(text, "own");
  ASSERT_TRUE(value::Parse(R"({"list":[1,{"subtitle":"in list"}]})", &v));
  EXPECT_TRUE(findMetadataTextByKey(v, "subtitle", 0, &text));
  EXPECT_EQ(text, "in list");
}

TEST(BuildStored, ColonSender) {
  // The earliest colon of either kind decides. When it leaves an empty name, only a full-width
  // colon is tried next: ":x：y" gives ":x", while ":x:y" gives nothing.
  EXPECT_EQ(extractColonSender(""), "");
  EXPECT_EQ(extractColonSender(" Sam : hi"), "Sam");
  EXPECT_EQ(extractColonSender("Sam：a:b"), "Sam");
  EXPECT_EQ(extractColonSender("a:b：c"), "a");
  EXPECT_EQ(extractColonSender(":x：y"), ":x");  // the ASCII colon at the start is discarded
  EXPECT_EQ(extractColonSender(":x:y"), "");
}

TEST(RawFromValue, Lenient) {
  value::Value v;
  ASSERT_TRUE(value::Parse(
      R"({"id":7,"APP":"wechat","title":null,"body":"hi","timestamp":"t","metadata":"x"})", &v));
  // A numeric id reads as empty, "APP" matches "app" regardless of case, a null title reads as
  // empty, and string metadata is dropped to null.
  auto r = RawFromValue(v);
  EXPECT_EQ(r.id, "");
  EXPECT_EQ(r.app, "wechat");
  EXPECT_EQ(r.title, "");
  EXPECT_EQ(r.body, "hi");
  EXPECT_TRUE(r.metadata.IsNull());
  ASSERT_TRUE(value::Parse(R"({"metadata":{"a":1}})", &v));
  EXPECT_TRUE(RawFromValue(v).metadata.IsObject());
}

TEST(DayLines, EncodedLine) {
  StoredNotification r;
  r.clientLabel = "";
  r.appName = "mail";
  r.appDisplayName = "mail";
  r.title = "<b>&";
  r.content = "line\nnext \"q\"";
  r.timestamp = "2026-03-01T09:00:00+08:00";
  r.conversationName = "Team";
  EXPECT_EQ(encodeJSONLines({r}),
            "{\"appName\":\"mail\",\"appDisplayName\":\"mail\",\"title\":\"\\u003cb\\u003e\\u0026\","
            "\"content\":\"line\\nnext \\\"q\\\"\",\"timestamp\":\"2026-03-01T09:00:00+08:00\","
            "\"conversationName\":\"Team\"}\n");
  // Decoding gives the same record back.
  auto d = decodeJSONLines(encodeJSONLines({r, r}));
  EXPECT_EQ(d.bad, 0);
  ASSERT_EQ(d.records.size(), 2u);
  EXPECT_EQ(d.records[1], r);
}

TEST(DayLines, DecodeRules) {
  // The five bad lines are "not json", "[1]", the numeric title, the trailing text and the
  // unterminated last line. Blank lines are skipped without being counted, and the "null" line
  // yields an empty record.
  std::string bytes =
      "{\"title\":\"a\",\"timestamp\":\"t1\"}\r\n"
      "\n"
      "   \t\n"
      "not json\n"
      "  {\"TITLE\":\"b\",\"extra\":{\"x\":[1,2,{\"y\":null}]},\"appName\":null}  \n"
      "null\n"
      "[1]\n"
      "{\"title\":5}\n"
      "{\"title\":\"c\"} trailing\n"
      "{\"title\":\"\\u0041\\ud83d\\ude00\\ud800x\",\"content\":\"bad\xff\"}\n"
      "{\"title\":\"d\",\"title\":null}\n"
      "\xC2\xA0{\"title\":\"e\"}\xE3\x80\x80\n"
      "{\"title\":\"cut short";
  // The "\r\n" ending of the first line does not end up in its timestamp.
  auto d = decodeJSONLines(bytes);
  ASSERT_EQ(d.records.size(), 6u);
  EXPECT_EQ(d.bad, 5);
  EXPECT_EQ(d.records[0].title, "a");
  EXPECT_EQ(d.records[0].timestamp, "t1");
  EXPECT_EQ(d.records[1].title, "b");  // member names match without regard to case
  EXPECT_EQ(d.records[2], StoredNotification{});
  // The surrogate pair decodes to one emoji, the lone high surrogate becomes U+FFFD, and the
  // invalid byte 0xFF in content is replaced by U+FFFD too.
  EXPECT_EQ(d.records[3].title, "A\xF0\x9F\x98\x80\xEF\xBF\xBDx");
  EXPECT_EQ(d.records[3].content, "bad\xEF\xBF\xBD");
  EXPECT_EQ(d.records[4].title, "d");  // null leaves a member as it was
  EXPECT_EQ(d.records[5].title, "e");  // Unicode blanks around a line are trimmed
}

// The hand-written line decoder must agree with the general JSON parser on
// what a record is; mutated lines probe the corners of the grammar.
TEST(DayLines, DecoderAgreesWithParser) {
  // Reference rules built on value::Parse. A null line is an empty record and any other non-object
  // fails. A known member that is neither null nor a string rejects the whole line. Unknown
  // members are ignored, and a later duplicate overwrites an earlier one unless it is null.
  auto reference = [](std::string_view piece, StoredNotification* out) {
    value::Value v;
    if (!value::Parse(piece, &v)) return false;
    *out = {};
    if (v.IsNull()) return true;
    if (!v.IsObject()) return false;
    std::string* slots[] = {&out->clientLabel, &out->appName,          &out->appDisplayName,
                            &out->title,       &out->content,          &out->timestamp,
                            &out->senderName,  &out->conversationType, &out->conversationName};
    const char* names[] = {"clientLabel", "appName",    "appDisplayName",   "title",
                           "content",     "timestamp",  "senderName",       "conversationType",
                           "conversationName"};
    for (const auto& m : v.members()) {
      int f = -1;
      for (int i = 0; i < 9; ++i)
        if (m.first == names[i]) f = i;
      if (f < 0) continue;
      if (m.second.IsNull()) continue;
      if (!m.second.IsString()) return false;
      *slots[f] = m.second.AsString();
    }
    return true;
  };
  const std::string seeds[] = {
      R"({"appName":"a","title":"t\n\u003c","content":"c","extra":[1,-2.5e3,true,false,null,{"k":"v"}]})",
      R"({"clientLabel":"x","timestamp":"2026-03-01T09:00:00Z","senderName":"é","n":{"a":[[]]}})",
      R"(null)",
      R"({"conversationType":"group","conversationName":"\"q\"","z":0.5})",
  };
  // The alphabet mixes JSON punctuation, escape letters, digits, a control byte, a two-byte UTF-8
  // letter and the invalid byte 0xFF.
  const std::string alphabet = "{}[]\":,\\u0aZ-+.e \t\x01\xC3\xA9\xFF";
  // A fixed seed makes any failing line reproducible from run to run.
  std::mt19937 rng(12345);
  LineDecoder dec;
  int compared = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string s = seeds[rng() % std::size(seeds)];
    // Each round applies one to three edits, each a deletion, an insertion or a replacement at a
    // random position.
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !s.empty(); ++e) {
      size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0: s.erase(at, 1); break;
        case 1: s.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        default: s[at] = alphabet[rng() % alphabet.size()]; break;
      }
    }
    // Both decoders get the same trimmed piece that decodeJSONLines would see, and pieces that
    // trim to nothing are skipped.
    std::string_view piece = trimPiece(s);
    if (piece.empty()) continue;
    StoredNotification want;
    bool want_ok = reference(piece, &want);
    RecordView got;
    bool got_ok = dec.Decode(piece, &got);
    ASSERT_EQ(got_ok, want_ok) << piece;
    ASSERT_EQ(dec.Valid(piece), want_ok) << piece;
    // Decoding only some members gives the same verdict, those members and
    // nothing else.
    uint32_t wanted = static_cast<uint32_t>(rng()) & fields::kAll;
    RecordView part;
    ASSERT_EQ(dec.Decode(piece, &part, wanted), want_ok) << piece;
    if (want_ok) {
      EXPECT_EQ(got.Materialize(), want) << piece;
      StoredNotification masked = want;
      std::string* slots[] = {&masked.clientLabel, &masked.appName,      &masked.appDisplayName,
                              &masked.title,       &masked.content,      &masked.timestamp,
                              &masked.senderName,  &masked.conversationType,
                              &masked.conversationName};
      for (int f = 0; f < 9; ++f)
        if (!(wanted >> f & 1)) slots[f]->clear();
      EXPECT_EQ(part.Materialize(), masked) << piece << " wanted " << wanted;
    }
    // The same decoder is reused across all rounds, with its scratch reset after each one.
    dec.ResetScratch();
    ++compared;
  }
  // Checks that empty pieces stay rare, so almost every round is actually compared.
  EXPECT_GT(compared, 19000);
}

// The jumping piece walk hands out exactly the pieces whose line holds the
// needle outside its escapes or an escape that may stand for one of its
// characters, whatever the lines look like.
TEST(DayLines, PiecesWithNeedle) {
  std::mt19937 rng(777);
  const std::string alphabet = "ab\n\\ x\xE4\xBD\xA0u0041n\"";
  const std::string needles[] = {"ab",   "a",         "b a", "abab", "\xE4\xBD\xA0",
                                 "A b",  "\\",  "u00",  "xxxxxxxxxxxxxxxxxxab",
                                 "\"ab", "b\\u0041"};
  // Escapes read one after the other from the start of the line.
  auto may_hold = [](std::string_view line, std::string_view needle) {
    const char* const end = line.data() + line.size();
    for (const char* p = line.data(); p < end;) {
      if (*p == '\\') {
        uint32_t r = 0;
        // readEscape takes the position just after the backslash and returns the position past the
        // escape, or null when it cannot read one.
        const char* after = readEscape(p + 1, end, &r);
        std::string rune;
        if (after) text::AppendRune(rune, r);
        if (!after || needle.find(rune) != std::string_view::npos) return true;
        p = after;
      } else if (std::string_view(p, static_cast<size_t>(end - p)).substr(0, needle.size()) ==
                 needle) {
        return true;
      } else {
        ++p;
      }
    }
    return false;
  };
  for (int round = 0; round < 6000; ++round) {
    std::string bytes;
    size_t len = rng() % 200;
    for (size_t i = 0; i < len; ++i) {
      if (rng() % 9 == 0) {
        const char* escapes[] = {"\\u0041", "\\u4f60", "\\n", "\\\\", "\\\"", "\\ud83d\\ude00",
                                 "\\ud83d", "\\u00"};
        bytes += escapes[rng() % std::size(escapes)];
      } else {
        bytes += alphabet[rng() % alphabet.size()];
      }
    }
    if (round % 7 == 0) bytes += std::string(40, 'x') + "ab";  // past the 32-byte blocks
    if (round % 5 == 0)  // long runs that hold nothing, skipped two blocks at a time
      bytes.insert(rng() % (bytes.size() + 1), std::string(60 + rng() % 200, 'y'));
    std::string_view needle = needles[round % std::size(needles)];
    std::vector<std::string_view> want, got;
    size_t pos = 0;
    while (pos < bytes.size()) {
      // A final line without a line feed still counts, and pos then steps past the end, which ends
      // the loop.
      size_t nl = bytes.find('\n', pos);
      size_t end = nl == std::string::npos ? bytes.size() : nl;
      std::string_view line(bytes.data() + pos, end - pos);
      std::string_view piece = trimPiece(line);
      if (!piece.empty() && may_hold(line, needle)) want.push_back(piece);
      pos = end + 1;
    }
    forEachPieceWith(bytes, needle, [&](std::string_view p) { got.push_back(p); });
    ASSERT_EQ(got, want) << bytes << " / " << needle;
    // From every third offset up to and including the end, Next must return the earliest of the
    // needle, a backslash or the end, in both wide and narrow mode.
    for (bool wide : {true, false}) {
      NeedleScan scan(needle, wide);
      for (size_t from = 0; from <= bytes.size(); from += 3)
        ASSERT_EQ(scan.Next(bytes, from),
                  std::min({bytes.find(needle, from), bytes.find('\\', from), bytes.size()}))
            << bytes << " / " << needle << " from " << from << (wide ? "" : " (narrow)");
    }
  }
}

TEST(DayFiles, ListDateKeys) {
  TempDir dir;
  // Only regular files named YYYY-MM-DD.jsonl or .json count. A date with both suffixes is listed
  // once, and keys come newest first. Corrupt or temporary copies, a short month, other names and
  // a directory named like a day file are all ignored.
  for (const char* f : {"2026-03-01.jsonl", "2026-03-01.json", "2026-03-02.json",
                        "2026-03-03.json.corrupt-20260303T101010", "notes.md", "2026-3-05.jsonl",
                        ".checkpoint.json", "2026-03-06.jsonl.tmp"})
    WriteFile(dir / f, "[]");
  mkdir((dir / "2026-03-04.jsonl").c_str(), 0700);
  EXPECT_EQ(listDateKeys(dir.path()), (std::vector<std::string>{"2026-03-02", "2026-03-01"}));
  // A missing folder gives an empty list rather than an error.
  EXPECT_TRUE(listDateKeys(dir / "missing").empty());
}

TEST(DayFiles, ReadDateFile) {
  TempDir dir;
  std::string line = R"({"appName":"a","title":"new","content":"c","timestamp":"t"})";
  // When both files exist for a date, the .jsonl file wins and the legacy array is ignored. The
  // broken line is skipped in both the read and the count.
  WriteFile(dir / "2026-03-01.jsonl", line + "\nbroken\n");
  WriteFile(dir / "2026-03-01.json", R"([{"title":"old"}])");
  auto day = readDateFile(dir.path(), "2026-03-01");
  ASSERT_EQ(day.size(), 1u);
  EXPECT_EQ(day[0].title, "new");
  EXPECT_EQ(countDateRecords(dir.path(), "2026-03-01"), 1);

  // A null element in a legacy array still counts as a record.
  WriteFile(dir / "2026-03-02.json", " [ {\"title\":\"x\"}, null ]\n");
  EXPECT_EQ(readDateFile(dir.path(), "2026-03-02").size(), 2u);
  EXPECT_EQ(countDateRecords(dir.path(), "2026-03-02"), 2);
  // Each of these legacy contents reads as an empty day: null, an empty array, a wrongly typed
  // member, a bare object, a truncated array and an empty file.
  for (const char* legacy : {"null", "[]", "[{\"title\":1}]", "{\"title\":\"x\"}", "[", ""}) {
    WriteFile(dir / "2026-03-03.json", legacy);
    EXPECT_TRUE(readDateFile(dir.path(), "2026-03-03").empty()) << legacy;
    EXPECT_EQ(countDateRecords(dir.path(), "2026-03-03"), 0) << legacy;
  }
  // Dates that would name a file outside the folder read as empty days.
  WriteFile(dir / "x.jsonl", line + "\n");
  WriteFile(dir / "sub/2026-03-01.jsonl", line + "\n");
  // Dates containing a slash, a backslash or ".." are refused, even though matching files exist.
  for (const char* date : {"../x", "sub/2026-03-01", "sub\\2026-03-01", ".."}) {
    EXPECT_TRUE(readDateFile(dir / "sub", date).empty()) << date;
  }
  // The same file is read normally when the folder is given directly and the date is plain.
  EXPECT_EQ(readDateFile(dir / "sub", "2026-03-01").size(), 1u);
}

}  // namespace
}  // namespace tn::notif
