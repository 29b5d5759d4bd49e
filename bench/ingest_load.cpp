// Load client for the daemon's notification ingest: N keep-alive loopback
// connections, each posting batches of new notifications back to back for a
// fixed time. Plain sockets keep it small and quick to build.
//
//   tn_bench_ingest --port P [--clients 8] [--batch 100] [--seconds 10]
//                   [--token T] [--probe]
//
// Prints one JSON object: batches, acknowledged (the sum of "ingested" of the
// answers), seconds, perSecond, p50Ms, p99Ms, maxMs, errors. --probe posts one
// empty batch and exits 0 when the route answers 200, 3 when it answers 404.

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test/support/http_conn.hpp"

namespace {

using tn::testing::HttpConn;

using Clock = std::chrono::steady_clock;

// Filled by main. clients threads each run runClient for seconds, posting batch notifications per
// request.
struct Options {
  int port = 0;
  int clients = 8;
  int batch = 100;
  double seconds = 10;
  std::string token;
  bool probe = false;
};

// A complete HTTP/1.1 POST with Content-Length, so the keep-alive connection can carry the next
// request. The bearer header is added only when a token is given.
std::string request(const Options& o, const std::string& body) {
  std::string r = "POST /notifications HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(o.port) +
                  "\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n";
  if (!o.token.empty()) r += "Authorization: Bearer " + o.token + "\r\n";
  return r + "\r\n" + body;
}

// A member of the answer as an integer, -1 when absent.
long long member(const std::string& body, std::string_view name) {
  std::string key = "\"" + std::string(name) + "\":";
  size_t at = body.find(key);
  if (at == std::string::npos) return -1;
  return std::strtoll(body.c_str() + at + key.size(), nullptr, 10);
}

// Now as UTC with milliseconds: the form phones send.
std::string nowStamp() {
  timespec ts;
  // Wall-clock time, because it becomes the notification's timestamp. Latencies use the steady
  // clock instead.
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t;
  gmtime_r(&ts.tv_sec, &t);
  char b[64];
  std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000000);
  return b;
}

const char* const kTexts[] = {
    "明天上午十点开会，请准时参加", "The build passed on all platforms",
    "快递已送达，请到驿站取件",     "Can we move the sync to 3pm?",
    "服务器 CPU 使用率超过 90%",    "PR merged & deployed <prod>",
};
const char* const kApps[] = {"com.tencent.mm", "com.ss.android.lark", "com.Slack",
                             "com.android.mms"};

// A batch of notifications no earlier batch holds: ids and texts carry the
// client and its sequence number.
std::string batchBody(int client, uint64_t* seq, int n) {
  std::string b = "{\"notifications\":[";
  const std::string ts = nowStamp();
  for (int i = 0; i < n; ++i, ++*seq) {
    if (i) b += ',';
    std::string tag = std::to_string(client) + "-" + std::to_string(*seq);
    b += "{\"id\":\"load-" + tag + "\",\"app\":\"" + kApps[*seq % 4] + "\",\"title\":\"用户 " +
         std::to_string(*seq % 97) + "\",\"body\":\"" + kTexts[*seq % 6] + " #" + tag +
         "\",\"timestamp\":\"" + ts + "\"}";
  }
  return b + "]}";
}

struct Worker {
  std::vector<double> latencies_ms;
  long long acknowledged = 0;
  long long errors = 0;
};

// Opens the connection on demand, counting an error and pausing 10 ms after each failed open. A
// failed send or read counts an error and marks the connection closed, so the next round reopens
// it. Latency covers only the send and the answer, not building the body.
void runClient(const Options& o, int index, Clock::time_point deadline, Worker* w) {
  HttpConn c;
  uint64_t seq = 0;
  std::string body;
  int status = 0;
  bool open = false;
  while (Clock::now() < deadline) {
    if (!open && !(open = c.Open(o.port))) {
      ++w->errors;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    std::string req = request(o, batchBody(index, &seq, o.batch));
    auto start = Clock::now();
    if (!c.SendAll(req) || !c.ReadResponse(&status, &body)) {
      ++w->errors;
      open = false;
      continue;
    }
    w->latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    long long ingested = member(body, "ingested");
    if (status != 200 || ingested < 0) {
      ++w->errors;
      // These two statuses end this client early, after printing the answer.
      if (status == 401 || status == 404) {
        std::fprintf(stderr, "ingest answered %d: %s\n", status, body.c_str());
        return;
      }
      continue;
    }
    w->acknowledged += ingested;
  }
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

int usage() {
  std::fprintf(stderr,
               "usage: tn_bench_ingest --port P [--clients N] [--batch N] [--seconds S] "
               "[--token T] [--probe]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--probe") {
      o.probe = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    if (a == "--port") o.port = std::atoi(v);
    else if (a == "--clients") o.clients = std::atoi(v);
    else if (a == "--batch") o.batch = std::atoi(v);
    else if (a == "--seconds") o.seconds = std::atof(v);
    else if (a == "--token") o.token = v;
    else return usage();
  }
  // atoi and atof give 0 on text that is not a number, so a bad port or count is refused here.
  if (o.port <= 0 || o.port > 65535 || o.clients < 1 || o.batch < 1 || o.seconds <= 0)
    return usage();

  if (o.probe) {
    HttpConn c;
    int status = 0;
    std::string body;
    if (!c.Open(o.port) || !c.SendAll(request(o, "{\"notifications\":[]}")) ||
        !c.ReadResponse(&status, &body)) {
      std::fprintf(stderr, "no answer on port %d\n", o.port);
      return 1;
    }
    std::printf("%d %s\n", status, body.c_str());
    // Exit code 0 for 200, 3 for 404, and 1 for any other status.
    return status == 200 ? 0 : status == 404 ? 3 : 1;
  }

  std::vector<Worker> workers(static_cast<size_t>(o.clients));
  std::vector<std::thread> threads;
  auto start = Clock::now();
  auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(o.seconds));
  for (int i = 0; i < o.clients; ++i)
    threads.emplace_back(runClient, std::cref(o), i, deadline, &workers[static_cast<size_t>(i)]);
  for (auto& t : threads) t.join();
  // Measured after join, so it includes the last request that was already in flight at the
  // deadline.
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> all;
  long long acknowledged = 0, errors = 0;
  for (auto& w : workers) {
    all.insert(all.end(), w.latencies_ms.begin(), w.latencies_ms.end());
    acknowledged += w.acknowledged;
    errors += w.errors;
  }
  size_t batches = all.size();
  double p50 = percentile(all, 0.50), p99 = percentile(all, 0.99);
  double max = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
  std::printf(
      "{\"batches\":%zu,\"acknowledged\":%lld,\"seconds\":%.3f,\"perSecond\":%.0f,"
      "\"p50Ms\":%.3f,\"p99Ms\":%.3f,\"maxMs\":%.3f,\"errors\":%lld}\n",
      batches, acknowledged, elapsed, static_cast<double>(acknowledged) / elapsed, p50, p99, max,
      errors);
  // Any error at all makes the run exit 1, even when results were printed.
  return errors == 0 ? 0 : 1;
}
