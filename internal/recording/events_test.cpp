/*
 * Tests the status-event builders against a real Storage in a temporary folder, with MemLog
 * capturing log lines. It also tests the event log's file mode, key order, escaping, tolerance of
 * bad lines and concurrent appends.
 */
#include "internal/recording/events.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "internal/recording/mem_log_test.hpp"
#include "test/support/testsupport.hpp"

namespace tn::recording {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(StatusEvents, BuildersTakeTheStoredEntry) {
  TempDir dir;
  MemLog log;
  Storage s(dir.path(), &log);
  ASSERT_TRUE(s.Init().ok());
  Metadata m;
  m.name = "Named";
  ASSERT_TRUE(s.Ingest("r1", m, "").ok());
  ASSERT_TRUE(s.Ingest("r2", Metadata{}, "").ok());
  ASSERT_TRUE(s.SetLastError("r2", "boom").ok());

  std::vector<StatusEvent> got;
  NotifyFunc notify = [&](const StatusEvent& e) { got.push_back(e); };
  // r1 gets its title from the metadata name, r2 has no name and falls back to its id, and the
  // absent id produces no event, so two events arrive.
  emitResultStatus("r1", s, &log, notify, {}, "", "");
  emitResultStatus("r2", s, &log, notify, {}, "", "");
  emitResultStatus("absent", s, &log, notify, {}, "", "");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].title, "Named");
  EXPECT_EQ(got[1].title, "r2");
  std::string json = value::Write(got[1].ToValue());
  auto e = *s.FindByID("r2");
  // For an entry with empty file fields only the four always-set keys plus error appear, and
  // "synced" is the status Ingest stored.
  EXPECT_EQ(json, R"({"recordingId":"r2","transfer_status":"synced","title":"r2","updatedAt":")" +
                      e.updatedAt + R"(","error":"boom"})");

  // Without a callback nothing is read or logged.
  size_t lines = log.lines.size();
  // A null callback returns before the store is read, so the log line count must not change.
  emitResultDownloadStatus("r1", s, &log, nullptr);
  EXPECT_EQ(log.lines.size(), lines);

  // A callback that throws is logged and the work goes on.
  emitRecordingStatus("r1", s, &log, [](const StatusEvent&) { throw std::runtime_error("bad"); },
                      "", nullptr);
  // The line is MemLog's "E " prefix, then the tag, the fixed text, the id and the exception's
  // what().
  EXPECT_EQ(log.lines.back(), "E [recording-status] 状态事件发送失败: r1, bad");
  TranscriptionWorkflowResult res;
  res.title = "New";
  res.summary = "sum";
  res.items = {{"hi", std::nullopt, std::nullopt, std::nullopt}};
  // The result's title beats the metadata name, and the explicit error beats the stored "boom".
  emitRecordingStatus("r2", s, &log, notify, "failed here", &res);
  EXPECT_EQ(got.back().title, "New");
  EXPECT_EQ(got.back().error, "failed here");
  EXPECT_EQ(got.back().transcript.size(), 1u);
}

TEST(EventLog, AppendSortsEscapesAndReadsBack) {
  TempDir dir;
  EventLog log = NewEventLog(dir.path());
  EXPECT_EQ(log.Path, dir.path() + "/state/events.jsonl");
  EXPECT_FALSE(testing::PathExists(log.Path));
  StatusEvent ev;
  ev.recordingId = "r<1>&";
  ev.transfer_status = "transcribed";
  ev.audio_status = "pending";
  ev.audioFile = "audio/r.ogg";
  // startTime 1500.0 must be written as 1500, and the absent fourth field must be left out of the
  // item.
  ev.transcript = {{"c", 2, 1500.0, std::nullopt}};
  ev.title = "t";
  ev.updatedAt = "u";
  ASSERT_TRUE(log.Append(ev).ok());
  EXPECT_EQ(testing::FileMode(log.Path), 0600);
  std::string line = ReadFile(log.Path);
  size_t ts = line.find("\"ts\":\"");
  ASSERT_NE(ts, std::string::npos);
  // The timestamp is cut out of the line and spliced into the expected text, because it changes on
  // every run.
  std::string stamp = line.substr(ts + 6, line.find('"', ts + 6) - ts - 6);
  EXPECT_EQ(line, R"({"audioFile":"audio/r.ogg","audio_status":"pending","recordingId":"r\u003c1\u003e\u0026","title":"t","transcript":[{"content":"c","speakerId":2,"startTime":1500}],"transfer_status":"transcribed","ts":")" +
                      stamp + R"(","updatedAt":"u"})" + "\n");

  // Adds a broken object, a blank line and a JSON array; ReadEvents must skip all three and keep
  // only the two real events.
  WriteFile(log.Path, ReadFile(log.Path) + "{broken\n\n[1,2]\n");
  ASSERT_TRUE(log.Append(ev).ok());
  auto events = ReadEvents(log.Path);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Find("recordingId")->AsString(), "r<1>&");
  EXPECT_TRUE(ReadEvents(dir.path() + "/missing").empty());
}

TEST(EventLog, ConcurrentAppendsGiveWholeLines) {
  TempDir dir;
  EventLog log = NewEventLog(dir.path());
  StatusEvent ev;
  // A 3000-character id makes each line large, so 4 threads × 50 appends give 200 parsable lines
  // only if every write lands whole.
  ev.recordingId = std::string(3000, 'x');
  ev.transfer_status = "synced";
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(log.Append(ev).ok());
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ReadEvents(log.Path).size(), 200u);
}

}  // namespace
}  // namespace tn::recording
