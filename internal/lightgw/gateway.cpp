/*
 * Turns gateway requests with loosely typed params into light sends and rule-store operations.
 * Each call returns either a result or an Err with a code, a message and an optional HTTP status.
 * Send picks the segments from an explicit segments member, then a named preset, then a stored
 * rule, in that order, and hands them to the light sender. Rules dispatches on the method string
 * to list, create, update or delete rules under rules_dir, and shapes each answer as an ok map.
 * FailureEnvelope and SuccessEnvelope wrap outcomes in the ok/error and ok/data shapes.
 */
#include "internal/lightgw/gateway.hpp"

#include "internal/lightrule/lightrule.hpp"
#include "internal/text/text.hpp"

namespace tn::lightgw {

using value::Value;

namespace {

// Unlike the validators' member helper, this one keeps JSON null, so callers check IsNull
// themselves where null means absent.
const Value* member(const Value& params, const char* key) {
  return params.IsObject() ? params.Find(key) : nullptr;
}

std::string asString(const Value* v) { return v && v->IsString() ? v->AsString() : std::string(); }

std::optional<bool> boolPtrFromAny(const Value* v) {
  if (v && v->IsBool()) return v->AsBool();
  return std::nullopt;
}

std::optional<double> floatPtrFromAny(const Value* v) {
  if (v && v->IsNumber()) return v->AsDouble();
  return std::nullopt;
}

Err err(std::string code, std::string message, int status = 0) {
  return Err{std::move(code), std::move(message), status};
}

template <typename T>
Outcome<T> fail(Err e) {
  Outcome<T> o;
  o.err = std::move(e);
  return o;
}

template <typename T>
Outcome<T> done(T v) {
  Outcome<T> o;
  o.result = std::move(v);
  return o;
}

// Structured rule errors keep their own code and message; anything else is reported as
// INTERNAL_ERROR with its full text.
Err ruleErr(const errs::Error& e) {
  if (e.IsStructured()) return err(e.Code(), e.Message());
  return err("INTERNAL_ERROR", e.Text());
}

std::string validationMessage(const std::vector<light::ValidationError>& errors) {
  std::string s;
  for (const auto& e : errors) {
    if (!s.empty()) s += "; ";
    s += e.field + ": " + e.message;
  }
  return s;
}

// Create and update use this form, so their VALIDATION_FAILED message is this JSON list with HTML
// escaping on; Send uses the joined text form.
std::string validationErrorsJSON(const std::vector<light::ValidationError>& errors) {
  Value list = Value::List();
  for (const auto& e : errors) list.Push(light::ToValue(e));
  value::WriteOptions o;
  o.escape_html = true;
  return value::Write(list, o);
}

Value metaToMap(const lightrule::Meta& m) {
  Value v;
  // Round-trips the rule's value through JSON text to get a plain map; if parsing fails, the
  // caller still gets an empty map.
  if (!value::Parse(value::Write(lightrule::ToValue(m)), &v)) return Value::Map();
  return v;
}

}  // namespace

Value FailureEnvelope(const Err& e) {
  Value inner = Value::Map();
  inner.Set("code", e.Code);
  inner.Set("message", e.Message);
  Value v = Value::Map();
  v.Set("ok", false);
  v.Set("error", std::move(inner));
  return v;
}

Value SuccessEnvelope(Value data) {
  Value v = Value::Map();
  v.Set("ok", true);
  v.Set("data", std::move(data));
  return v;
}

std::string ResolveRuleIdentifier(const Value& params) {
  // The first key whose normalized text is non-empty wins, so name outranks id, ruleId and
  // ruleName.
  for (const char* k : {"name", "id", "ruleId", "ruleName"}) {
    std::string id = lightrule::normalizeLookupName(asString(member(params, k)));
    if (!id.empty()) return id;
  }
  return "";
}

Outcome<light::SendResult> Send(const std::string& rules_dir, const Value& params,
                                const std::string& host, const std::string& api_key,
                                light::Logger* logger) {
  const Value* repeat_v = member(params, "repeat");
  const Value* times_v = member(params, "repeat_times");
  light::RepeatInput in = light::RepeatInputFromAny(repeat_v, times_v);
  std::string reason = asString(member(params, "reason"));
  std::string title = asString(member(params, "title"));

  Value segments;
  std::optional<long long> own_count;  // a preset's or rule's repeat count
  const Value* segs = member(params, "segments");
  std::string preset = asString(member(params, "preset"));
  std::string rule = asString(member(params, "rule"));
  // Only explicit segments are validated here; preset and rule segments are used as stored.
  if (segs && !segs->IsNull()) {
    light::Validation v = light::ValidateSegments(*segs);
    if (!v.ok) return fail<light::SendResult>(err("VALIDATION_FAILED", validationMessage(v.errors), 400));
    segments = std::move(v.segments);
  } else if (!preset.empty()) {
    const light::Preset* p = light::LookupPreset(preset);
    if (!p) return fail<light::SendResult>(err("TANDREL_NOT_FOUND", "未知预设：" + preset, 404));
    segments = p->Segments;
    own_count = p->RepeatTimes;
  } else if (!rule.empty()) {
    auto m = lightrule::Get(rules_dir, rule);
    if (!m) return fail<light::SendResult>(err("TANDREL_NOT_FOUND", "灯效规则不存在：" + rule, 404));
    segments = m->Segments;
    own_count = m->RepeatTimes;
  } else {
    return fail<light::SendResult>(err("INVALID_PARAMS", "需要 segments / preset / rule 之一", 400));
  }
  // A preset's or rule's own count applies only when the caller gave neither repeat nor
  // repeat_times as a non-null value. A non-null value of the wrong type still counts as given:
  // with a preset count of 0 and repeat set to "yes", the input holds nothing and the send
  // defaults to 1.
  if (own_count) {
    bool asked = (repeat_v && !repeat_v->IsNull()) || (times_v && !times_v->IsNull());
    if (!asked) in = light::RepeatInput{std::nullopt, static_cast<double>(*own_count)};
  }
  // Failures inside the sender come back in a done outcome, as a SendResult with ok false, not as
  // an Err.
  return done(light::SendLightEffect(host, api_key, segments, in.repeat, in.repeatTimes, reason,
                                     title, logger));
}

Outcome<Value> Rules(const std::string& rules_dir, const std::string& method,
                     const Value& params) {
  if (method == "lightrules.list") {
    Value rules = Value::List();
    for (const lightrule::Meta& m : lightrule::List(rules_dir)) {
      Value r = metaToMap(m);
      // id is set to the rule's name, replacing any id the meta map carried.
      r.Set("id", m.Name);
      rules.Push(std::move(r));
    }
    Value v = Value::Map();
    v.Set("ok", true);
    v.Set("rules", std::move(rules));
    return done(std::move(v));
  }
  if (method == "lightrules.create") {
    std::string name = asString(member(params, "name"));
    if (name.empty()) return fail<Value>(err("INVALID_PARAMS", "name is required"));
    std::string description = asString(member(params, "description"));
    if (description.empty()) return fail<Value>(err("INVALID_PARAMS", "description is required"));
    std::string title = text::TrimSpaceCopy(asString(member(params, "title")));
    // A blank title falls back to the name as given.
    if (title.empty()) title = name;
    const Value* segs = member(params, "segments");
    // An absent segments member is still passed to validation, as a default-constructed Value.
    light::Validation v = light::ValidateSegments(segs ? *segs : Value());
    // Errors raised in Rules leave the status at 0, unlike the 400 and 404 that Send uses.
    if (!v.ok) return fail<Value>(err("VALIDATION_FAILED", validationErrorsJSON(v.errors)));
    light::RepeatInput in =
        light::RepeatInputFromAny(member(params, "repeat"), member(params, "repeat_times"));
    auto m = lightrule::Create(rules_dir, name, title, description, v.segments, in.repeat,
                               in.repeatTimes);
    if (!m.ok()) return fail<Value>(ruleErr(m.error()));
    Value out = Value::Map();
    out.Set("ok", true);
    out.Set("id", m->Name);
    out.Set("name", m->Name);
    out.Set("title", m->Title);
    out.Set("rule", metaToMap(*m));
    return done(std::move(out));
  }
  if (method == "lightrules.update") {
    std::string id = ResolveRuleIdentifier(params);
    if (id.empty())
      return fail<Value>(err("INVALID_PARAMS", "name is required (or provide id/ruleId/ruleName)"));
    lightrule::Changes c;
    c.repeat = boolPtrFromAny(member(params, "repeat"));
    c.repeatTimes = floatPtrFromAny(member(params, "repeat_times"));
    c.enabled = boolPtrFromAny(member(params, "enabled"));
    // A title that is present but null, non-string or blank is refused, not ignored.
    if (const Value* t = member(params, "title")) {
      std::string title = text::TrimSpaceCopy(asString(t));
      if (title.empty()) return fail<Value>(err("INVALID_PARAMS", "title must be a non-empty string"));
      c.title = title;
    }
    if (const Value* d = member(params, "description")) {
      if (!d->IsString()) return fail<Value>(err("INVALID_PARAMS", "description must be a string"));
      c.description = d->AsString();
    }
    // Null segments are skipped; segmentsGiven marks that c.segments holds a validated
    // replacement.
    if (const Value* segs = member(params, "segments"); segs && !segs->IsNull()) {
      light::Validation v = light::ValidateSegments(*segs);
      if (!v.ok) return fail<Value>(err("VALIDATION_FAILED", validationErrorsJSON(v.errors)));
      c.segments = std::move(v.segments);
      c.segmentsGiven = true;
    }
    auto m = lightrule::Update(rules_dir, id, c);
    if (!m.ok()) return fail<Value>(ruleErr(m.error()));
    Value out = Value::Map();
    out.Set("ok", true);
    out.Set("id", m->Name);
    out.Set("name", m->Name);
    out.Set("title", m->Title);
    out.Set("updated", true);
    out.Set("rule", metaToMap(*m));
    return done(std::move(out));
  }
  if (method == "lightrules.delete") {
    std::string id = ResolveRuleIdentifier(params);
    if (id.empty())
      return fail<Value>(err("INVALID_PARAMS", "name is required (or provide id/ruleId/ruleName)"));
    auto name = lightrule::Delete(rules_dir, id);
    if (!name.ok()) return fail<Value>(ruleErr(name.error()));
    Value out = Value::Map();
    out.Set("ok", true);
    out.Set("id", *name);
    out.Set("name", *name);
    out.Set("deleted", true);
    return done(std::move(out));
  }
  // Any other method string gets a not-found error with status 404 that names the path.
  return fail<Value>(err("TANDREL_NOT_FOUND", "未知路径：/gateway/" + method, 404));
}

}  // namespace tn::lightgw
