/*
 * Checks the transcript document's trimming, its fallback from segments to text and the exact key
 * layout written by value::Write. It also checks that item extraction prefers segments over text
 * and that the clock formatters truncate and lay out their fields as expected.
 */
#include "internal/recording/transcript.hpp"

#include <gtest/gtest.h>

namespace tn::recording {
namespace {

// Three segments cover a padded one, a blank one and one without a start, so one build exercises
// trimming, skipping and field omission together.
TEST(TranscriptDocument, BuildsTextFromSegmentsAndKeepsAbsentApart) {
  std::vector<TranscriptSegment> segs = {{" a ", 0.0, std::nullopt, std::nullopt},
                                         {"  ", 5.0, 6.0, 1},
                                         {"b", std::nullopt, 900.0, 2}};
  // Text is empty here, so the body comes from the segments; the padded title " T " and summary "
  // s " are trimmed.
  auto d = BuildTranscriptDocument("r1", "app", "", "", "", "result-write", " T ", "", " s ", "",
                                   segs, std::nullopt);
  EXPECT_EQ(d.normalized.text, "a\n\nb");
  EXPECT_EQ(d.normalized.title, "T");
  std::string json = value::Write(DocumentToValue(d));
  // Empty taskId, requestId and status are left out, while delivery is kept after provider.
  EXPECT_NE(json.find(R"("source":{"provider":"app","delivery":"result-write"})"), std::string::npos) << json;
  // The segment keeps its untrimmed " a " even though the body was trimmed, and a startMs of 0
  // still appears.
  EXPECT_NE(json.find(R"({"text":" a ","startMs":0})"), std::string::npos) << json;
  EXPECT_NE(json.find(R"({"text":"b","endMs":900,"speakerId":2})"), std::string::npos) << json;
  // A raw of nullopt and an empty category both leave their keys out entirely.
  EXPECT_EQ(json.find("\"raw\""), std::string::npos);
  EXPECT_EQ(json.find("\"category\""), std::string::npos);

  // No segments are written as null, whereas the empty vector below is written as [].
  auto none = BuildTranscriptDocument("r", "p", "", "", "", "", "", "", "", "x", std::nullopt, std::nullopt);
  EXPECT_NE(value::Write(DocumentToValue(none)).find(R"("segments":null)"), std::string::npos);
  auto empty = BuildTranscriptDocument("r", "p", "", "", "", "", "", "", "", "x",
                                       std::vector<TranscriptSegment>{}, std::nullopt);
  EXPECT_NE(value::Write(DocumentToValue(empty)).find(R"("segments":[])"), std::string::npos);
  EXPECT_EQ(EncodeDocument(empty, false).back(), '}');
  EXPECT_EQ(EncodeDocument(empty, true).back(), '\n');
}

// A blank segment is skipped, so the document's text becomes the only item. A segment with a start
// but no end then maps to startTime only. With no segments and blank text, nothing is returned.
TEST(TranscriptDocument, ExtractItems) {
  TranscriptDocument d;
  d.normalized.segments = std::vector<TranscriptSegment>{{" ", 1.0, 2.0, 1}};
  d.normalized.text = "hello";
  auto items = ExtractSourceTextListFromDocument(d);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(value::Write(ItemToValue(items[0])), R"({"content":"hello"})");
  d.normalized.segments = std::vector<TranscriptSegment>{{"x", 1500.0, std::nullopt, 2}};
  items = ExtractSourceTextListFromDocument(d);
  EXPECT_EQ(value::Write(ItemToValue(items[0])), R"({"content":"x","speakerId":2,"startTime":1500})");
  d.normalized.segments.reset();
  d.normalized.text = " ";
  EXPECT_TRUE(ExtractSourceTextListFromDocument(d).empty());
}

TEST(TranscriptText, Formatters) {
  struct T {
    double ms;
    const char* out;
  } ts[] = {{0, "00:00"}, {75500, "01:15"}, {3725000, "62:05"}, {59999, "00:59"}};
  for (const auto& t : ts) EXPECT_EQ(formatTimestamp(t.ms), t.out);
  struct D {
    double s;
    const char* out;
  } ds[] = {{5.9, "0:05"}, {3599, "59:59"}, {3600, "1:00:00"}, {3723, "1:02:03"}};
  for (const auto& d : ds) EXPECT_EQ(formatDuration(d.s), d.out);
  EXPECT_EQ(firstNonEmpty({" ", " a "}), "a");
  EXPECT_EQ(firstNonEmpty({" ", "\t"}), "");
  EXPECT_EQ(firstNonEmpty({}), "");
}

}  // namespace
}  // namespace tn::recording
