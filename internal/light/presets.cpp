/*
 * Decodes the preset document carried in the program into a list of presets, once, on first use,
 * and looks presets up by id. Presets() keeps the list in a function-local static, which C++
 * initializes once even when first calls race, so LookupPreset shares it without decoding again.
 */
#include <mutex>

#include "internal/light/light.hpp"

namespace tn::light {

extern const char kPresetsDocument[];

using value::Value;

namespace {

std::string textOf(const Value& obj, const char* key) {
  const Value* v = obj.Find(key);
  return v && v->IsString() ? v->AsString() : std::string();
}

// The carried document, decoded; a document that does not decode leaves the
// list empty, and every lookup then fails.
std::vector<Preset> decodePresets() {
  Value doc;
  if (!value::Parse(kPresetsDocument, &doc) || !doc.IsObject()) return {};
  const Value* list = doc.Find("presets");
  const Value* version = doc.Find("version");
  // A top-level version member must be absent, null or a string; any other type discards the whole
  // list.
  if (!list || !list->IsArray() || (version && !version->IsNull() && !version->IsString()))
    return {};
  std::vector<Preset> out;
  for (const Value& p : list->items()) {
    if (!p.IsObject()) return {};
    Preset x;
    x.PresetID = textOf(p, "presetId");
    x.DisplayName = textOf(p, "displayName");
    x.Description = textOf(p, "description");
    x.Base64 = textOf(p, "base64");
    if (const Value* rt = p.Find("repeat_times"); rt && rt->IsNumber())
      x.RepeatTimes = rt->AsInt();
    x.Segments = Value::List();
    if (const Value* s = p.Find("segments"); s && s->IsArray()) {
      for (const Value& seg : s->items()) {
        // One non-object segment in any preset empties the whole list, not just this preset.
        if (!seg.IsObject()) return {};
        x.Segments.Push(seg);
      }
    }
    out.push_back(std::move(x));
  }
  return out;
}

}  // namespace

const std::vector<Preset>& Presets() {
  static const std::vector<Preset> presets = decodePresets();
  return presets;
}

const Preset* LookupPreset(const std::string& preset_id) {
  for (const Preset& p : Presets())
    if (p.PresetID == preset_id) return &p;
  return nullptr;
}

}  // namespace tn::light
