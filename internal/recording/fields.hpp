#pragma once

// Strict reads of one JSON object's members into typed fields: an absent or
// null member leaves the field as it is, a member of another type marks the
// whole read as failed, as a strict decoder would.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/value/value.hpp"

namespace tn::recording {

struct Fields {
  const value::Value& obj;
  bool ok = true;

  // The member, or none when it is absent or null.
  const value::Value* get(const char* key) const {
    const value::Value* m = obj.Find(key);
    return m && !m->IsNull() ? m : nullptr;
  }
  void str(const char* key, std::string* out) {
    if (const value::Value* m = get(key)) {
      if (m->IsString())
        *out = m->AsString();
      else
        ok = false;
    }
  }
  void num(const char* key, double* out) {
    if (const value::Value* m = get(key)) {
      if (m->IsNumber())
        *out = m->AsDouble();
      else
        ok = false;
    }
  }
  void num(const char* key, std::optional<double>* out) {
    double d = 0;
    if (get(key)) {
      num(key, &d);
      if (ok) *out = d;
    }
  }
  void integer(const char* key, std::optional<int64_t>* out) {
    if (const value::Value* m = get(key)) {
      if (m->IsNumber() && m->AsDouble() == std::trunc(m->AsDouble()))
        *out = m->AsInt();
      else
        ok = false;
    }
  }
  void boolean(const char* key, std::optional<bool>* out) {
    if (const value::Value* m = get(key)) {
      if (m->IsBool())
        *out = m->AsBool();
      else
        ok = false;
    }
  }
};

}  // namespace tn::recording
