/*
 * Checks a segments array against the rules the light effects accept, collecting every problem as
 * a field path and a message instead of stopping at the first. ValidateSegments applies the
 * array-level limits, then validateSegment dispatches on mode to the shared checks for colour,
 * brightness, direction, window, background, breath timing and pixel frames. The member helper
 * treats JSON null like a missing key, so a null required field is refused and a null optional
 * field is ignored. Only an array with no errors is returned, copied into the result.
 */
#include <cmath>
#include <set>

#include "internal/light/light.hpp"

namespace tn::light {

using value::Value;

namespace {

const char* const kValidModes[] = {"wave", "breath", "strobe", "steady", "color_flow",
                                   "pixel_frame"};

using Errors = std::vector<ValidationError>;

// A member, with JSON null counted as absent.
const Value* member(const Value& obj, const char* key) {
  const Value* v = obj.IsObject() ? obj.Find(key) : nullptr;
  return v && !v->IsNull() ? v : nullptr;
}

// Each numeric helper starts with isFinite, so missing, non-numeric, NaN and infinite values all
// fail the range checks.
bool isFinite(const Value* v) { return v && v->IsNumber() && std::isfinite(v->AsDouble()); }
bool inRange(const Value* v, double lo, double hi) {
  return isFinite(v) && v->AsDouble() >= lo && v->AsDouble() <= hi;
}
bool atLeast(const Value* v, double lo) { return isFinite(v) && v->AsDouble() >= lo; }
bool above(const Value* v, double lo) { return isFinite(v) && v->AsDouble() > lo; }
bool isWhole(const Value* v) { return isFinite(v) && std::trunc(v->AsDouble()) == v->AsDouble(); }

void add(Errors& out, std::string field, std::string message) {
  out.push_back({std::move(field), std::move(message)});
}

bool isValidMode(const Value* mode) {
  if (!mode || !mode->IsString()) return false;
  for (const char* m : kValidModes)
    if (mode->AsString() == m) return true;
  return false;
}

// The given mode as the refusal shows it.
std::string modeText(const Value* mode) {
  if (!mode) return "undefined";
  if (mode->IsString()) return mode->AsString();
  if (mode->IsBool()) return mode->AsBool() ? "true" : "false";
  if (mode->IsNumber()) return value::FormatNumber(mode->AsDouble());
  return value::Write(*mode);
}

std::string joinedModes() {
  std::string s;
  for (const char* m : kValidModes) {
    if (!s.empty()) s += "/";
    s += m;
  }
  return s;
}

std::string trimNum(double d) {
  // Whole values below 1e15 print as plain integers, so an index of 2.0 shows as 2.
  if (std::trunc(d) == d && std::fabs(d) < 1e15) return std::to_string(static_cast<long long>(d));
  return value::FormatNumber(d);
}

bool hasNonZeroRgb(const Value* v) {
  if (!v || !v->IsObject()) return false;
  // Returns true as soon as any of r, g or b is a finite number above 0; {r:0,g:0,b:0} and a
  // non-object both give false.
  for (const char* c : {"r", "g", "b"}) {
    const Value* x = member(*v, c);
    if (isFinite(x) && x->AsDouble() > 0) return true;
  }
  return false;
}

void validateColor(const Value* v, const std::string& path, Errors& out) {
  if (!v || !v->IsObject()) {
    add(out, path, "必须包含 r/g/b 数值");
    return;
  }
  // Each channel is required and is reported under its own path, such as segments[0].color.g.
  for (const char* c : {"r", "g", "b"})
    if (!inRange(member(*v, c), 0, 255)) add(out, path + "." + c, "必须是 0–255 的数字");
}

void validateOptionalNonNegativeNumber(const Value* v, const std::string& path, Errors& out) {
  if (v && !atLeast(v, 0)) add(out, path, "必须是 ≥0 的数字");
}

void validateOptionalBackground(const Value* v, const std::string& path, Errors& out) {
  if (!v) return;
  if (!v->IsObject()) {
    add(out, path, "必须包含 r/g/b/brightness 数值");
    return;
  }
  validateColor(v, path, out);
  if (!inRange(member(*v, "brightness"), 0, 255))
    add(out, path + ".brightness", "必须是 0–255 的数字");
}

void validateOptionalBreathTiming(const Value* v, const std::string& path, Errors& out) {
  if (!v) return;
  if (!v->IsObject()) {
    add(out, path, "必须是对象");
    return;
  }
  // rise_ms and fall_ms are optional but must be above 0 when given, while hold_ms and off_ms are
  // required whenever breath_timing is present.
  const Value* rise = member(*v, "rise_ms");
  if (rise && !above(rise, 0)) add(out, path + ".rise_ms", "rise_ms 必须是 >0 的数字（不支持 0ms）");
  if (!atLeast(member(*v, "hold_ms"), 0))
    add(out, path + ".hold_ms", "hold_ms 必须是 ≥0 的数字");
  const Value* fall = member(*v, "fall_ms");
  if (fall && !above(fall, 0)) add(out, path + ".fall_ms", "fall_ms 必须是 >0 的数字（不支持 0ms）");
  if (!atLeast(member(*v, "off_ms"), 0)) add(out, path + ".off_ms", "off_ms 必须是 ≥0 的数字");
}

void validateDirection(const Value& seg, const std::string& path, Errors& out) {
  const Value* d = member(seg, "direction");
  if (d && !(d->IsString() && (d->AsString() == "ltr" || d->AsString() == "rtl")))
    add(out, path + ".direction", "direction 必须是 ltr 或 rtl");
}

void validateWindow(const Value& seg, const std::string& path, Errors& out) {
  const Value* w = member(seg, "window");
  if (!w) return;
  // A non-numeric window maps to 0, so it gets the same refusal as a number outside the set.
  double d = isFinite(w) ? w->AsDouble() : 0;
  if (d != 1 && d != 2 && d != 3) add(out, path + ".window", "window 仅支持 1/2/3");
}

void validateForegroundSegment(const Value& seg, const std::string& path, const std::string& mode,
                               Errors& out) {
  const Value* brightness = member(seg, "brightness");
  if (!inRange(brightness, 0, 255)) add(out, path + ".brightness", "必须是 0–255 的数字");
  validateColor(member(seg, "color"), path + ".color", out);
  // A brightness of 0 passes the range check above, so in a non-steady mode this is the only error
  // it raises.
  if (isFinite(brightness) && brightness->AsDouble() == 0 && mode != "steady")
    add(out, path + ".brightness", "brightness=0 仅 steady 模式允许；其它模式会在固件侧被过滤");
}

void validatePixelFrame(const Value* v, const std::string& path, Errors& out) {
  if (!v || !v->IsArray()) {
    add(out, path, "pixel_frame 必须提供 pixels 数组（1–7 项）");
    return;
  }
  // A wrong count is reported but does not stop the checks below, so each of 8 pixels is still
  // validated on its own.
  if (v->items().empty() || v->items().size() > 7) add(out, path, "pixels 必须为 1–7 项");
  std::set<long long> seen;
  for (size_t j = 0; j < v->items().size(); ++j) {
    const Value& px = v->items()[j];
    std::string pp = path + "[" + std::to_string(j) + "]";
    if (!px.IsObject()) {
      add(out, pp, "必须是对象");
      continue;
    }
    const Value* index = member(px, "index");
    // isWhole rejects fractions like 2.5 before the range test, and only an index that passes both
    // is recorded for the duplicate check.
    if (!isWhole(index) || !inRange(index, 0, 6)) {
      add(out, pp + ".index", "index 必须是 0–6 的整数");
    } else if (!seen.insert(static_cast<long long>(index->AsDouble())).second) {
      add(out, pp + ".index", "index=" + trimNum(index->AsDouble()) + " 重复");
    }
    if (!inRange(member(px, "brightness"), 0, 255))
      add(out, pp + ".brightness", "必须是 0–255 的数字");
    validateColor(member(px, "color"), pp + ".color", out);
  }
}

void validateSegment(const Value& seg, const std::string& path, Errors& out) {
  if (!seg.IsObject()) {
    add(out, path, "必须是对象");
    return;
  }
  const Value* mode_v = member(seg, "mode");
  if (!isValidMode(mode_v))
    add(out, path + ".mode", "不支持的模式 '" + modeText(mode_v) + "'，可选：" + joinedModes());
  // duration_s is required for every mode, including unknown ones.
  if (!atLeast(member(seg, "duration_s"), 0))
    add(out, path + ".duration_s", "必须是 ≥0 的数字（0 表示无限时长）");
  // An invalid mode becomes an empty string and falls through to the last branch.
  std::string mode = isValidMode(mode_v) ? mode_v->AsString() : "";
  if (mode == "wave" || mode == "color_flow") {
    validateForegroundSegment(seg, path, mode, out);
    validateOptionalNonNegativeNumber(member(seg, "interval_ms"), path + ".interval_ms", out);
    validateDirection(seg, path, out);
    validateWindow(seg, path, out);
    validateOptionalBackground(member(seg, "background"), path + ".background", out);
    // color_flow also needs at least one channel above 0 in color or background, so an all-black
    // color with no background is refused.
    if (mode == "color_flow" && !hasNonZeroRgb(member(seg, "color")) &&
        !hasNonZeroRgb(member(seg, "background")))
      add(out, path, "color_flow 至少需要一组非零颜色锚点（color 或 background）");
  } else if (mode == "breath") {
    validateForegroundSegment(seg, path, mode, out);
    validateOptionalBreathTiming(member(seg, "breath_timing"), path + ".breath_timing", out);
  } else if (mode == "steady") {
    validateForegroundSegment(seg, path, mode, out);
  } else if (mode == "strobe") {
    validateForegroundSegment(seg, path, mode, out);
    validateOptionalNonNegativeNumber(member(seg, "interval_ms"), path + ".interval_ms", out);
  } else if (mode == "pixel_frame") {
    validatePixelFrame(member(seg, "pixels"), path + ".pixels", out);
  } else {
    // The mode is already refused; check only what was given.
    const Value* brightness = member(seg, "brightness");
    // In this branch brightness and color are optional, and brightness has no upper bound.
    if (brightness && !atLeast(brightness, 0)) add(out, path + ".brightness", "必须是 ≥0 的数字");
    if (const Value* c = member(seg, "color")) validateColor(c, path + ".color", out);
    validateOptionalNonNegativeNumber(member(seg, "interval_ms"), path + ".interval_ms", out);
    validateDirection(seg, path, out);
    validateWindow(seg, path, out);
    validateOptionalBreathTiming(member(seg, "breath_timing"), path + ".breath_timing", out);
    validateOptionalBackground(member(seg, "background"), path + ".background", out);
  }
}

}  // namespace

Value ToValue(const ValidationError& e) {
  Value v = Value::Record();
  v.Set("field", e.field);
  v.Set("message", e.message);
  return v;
}

Validation ValidateSegments(const Value& v) {
  Validation r;
  if (!v.IsArray()) {
    add(r.errors, "segments", "必须是数组");
    return r;
  }
  if (v.items().empty()) {
    add(r.errors, "segments", "不能为空");
    return r;
  }
  // The three array-level failures return at once without looking at the segments, so a 13-item
  // array gets only the count error.
  if (v.items().size() > 12) {
    add(r.errors, "segments", "最多 12 段");
    return r;
  }
  for (size_t i = 0; i < v.items().size(); ++i)
    validateSegment(v.items()[i], "segments[" + std::to_string(i) + "]", r.errors);
  // Any error leaves ok false and segments unset.
  if (!r.errors.empty()) return r;
  r.ok = true;
  r.segments = v;
  return r;
}

}  // namespace tn::light
