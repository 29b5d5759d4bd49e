#pragma once

// Light rules: the profile's own rules on disk (one folder with a meta.json
// per rule, under light-rules/tasks) and the client of the cloud's
// natural-language light-rules API. The two share nothing but the lookup form
// of a rule name.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "internal/errs/errs.hpp"
#include "internal/outbound/outbound.hpp"
#include "internal/value/value.hpp"

namespace tn::lightrule {

// Trimmed, and one trailing ".json" in any letter case removed.
std::string normalizeLookupName(std::string_view name);

// ---- local store ----

struct Meta {
  std::string Name;
  std::string Title;
  std::string Type = "light-rule";
  std::string Description;
  value::Value Segments = value::Value::List();
  long long RepeatTimes = 1;
  bool Enabled = true;
  std::string CreatedAt;
  std::string UpdatedAt;  // left out of the document when empty
};

// The rule as its meta.json record, members in document order.
value::Value ToValue(const Meta& m);

// The store's refusals are structured errors with the codes INVALID_PARAMS,
// ALREADY_EXISTS or NOT_FOUND; repeat-rule and file-system failures are plain
// errors.
std::vector<Meta> List(const std::string& folder);
std::optional<Meta> Get(const std::string& folder, const std::string& name);
errs::Result<Meta> Create(const std::string& folder, const std::string& name,
                          const std::string& title, const std::string& description,
                          const value::Value& segments, std::optional<bool> repeat,
                          std::optional<double> repeat_times);
struct Changes {
  std::optional<std::string> title;
  std::optional<std::string> description;
  value::Value segments;
  bool segmentsGiven = false;
  std::optional<bool> repeat;
  std::optional<double> repeatTimes;
  std::optional<bool> enabled;
};
errs::Result<Meta> Update(const std::string& folder, const std::string& name, const Changes& c);
errs::Result<std::string> Delete(const std::string& folder, const std::string& name);

struct resolved {
  std::string taskDir;
  Meta meta;
};
std::string tasksDir(const std::string& folder);
std::optional<Meta> readMeta(const std::string& task_dir);
errs::Result<void> writeMeta(const std::string& task_dir, const Meta& m);
std::optional<resolved> resolve(const std::string& folder, const std::string& name);

// ---- cloud client ----

struct APIError {
  std::string Code;
  std::string Message;
  int Status = 0;  // the HTTP status of a non-2xx answer, else 0
  const std::string& Text() const { return Message; }
};

template <typename T>
class [[nodiscard]] APIResult {
 public:
  APIResult(T v) : data_(std::in_place_index<0>, std::move(v)) {}
  APIResult(APIError e) : data_(std::in_place_index<1>, std::move(e)) {}
  bool ok() const { return data_.index() == 0; }
  T& value() & { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T& operator*() & { return value(); }
  T* operator->() { return &value(); }
  const APIError& error() const { return std::get<1>(data_); }

 private:
  std::variant<T, APIError> data_;
};

class ClientLogger {
 public:
  virtual ~ClientLogger() = default;
  virtual void Info(const std::string& line) = 0;
  virtual void Warn(const std::string& line) = 0;
};

// Sends one request; the client sets a 30-second limit that it may change.
using HTTPDo = std::function<outbound::Response(const outbound::Request&)>;

// "https://" + the normalised host (or the environment's host) + the API's base path.
std::string APIURL(const std::string& host);

struct Client {
  std::string APIKey;
  std::string Host;
  std::string BaseURL;  // when set, used instead of APIURL(Host)
  ClientLogger* Logger = nullptr;
  HTTPDo HTTPClient;  // when empty, a new client with a 30-second limit per request

  APIResult<value::Value> List() const;  // the rule records
  APIResult<value::Value> Create(const std::string& rule_text) const;
  APIResult<value::Value> Update(const std::string& identifier, const value::Value& fields) const;
  APIResult<value::Value> Delete(const std::string& identifier) const;

  // Internal steps.
  APIResult<value::Value> request(const std::string& method, const std::string& path,
                                  const value::Value* body) const;
  APIResult<value::Value> patchRule(const std::string& target_id, const std::string& fallback_name,
                                    const value::Value& patch) const;
  APIResult<std::pair<std::string, std::string>> resolveIdentifier(
      const std::string& identifier) const;
};

APIResult<value::Value> normalizeRuleRecord(const value::Value& v);
std::string remoteErrorMessage(const value::Value* answer, const std::string& body, int status);
std::string decorateRemoteErrorMessage(const std::string& message, const std::string& url,
                                       const std::string& key);
std::string urlPathEscape(std::string_view s);
bool isNotFound(const APIError& e);

}  // namespace tn::lightrule
