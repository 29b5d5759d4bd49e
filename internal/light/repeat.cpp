/*
 * Turns loosely typed repeat settings into one repeat count and checks that count against what the
 * ANCS path accepts.
 */
#include <cmath>

#include "internal/light/light.hpp"

namespace tn::light {

using value::Value;

RepeatInput RepeatInputFromAny(const Value* repeat, const Value* repeat_times) {
  RepeatInput in;
  if (repeat && repeat->IsBool()) in.repeat = repeat->AsBool();
  if (repeat_times && repeat_times->IsNumber()) in.repeatTimes = repeat_times->AsDouble();
  return in;
}

errs::Result<long long> NormalizeRepeatTimes(std::optional<bool> repeat,
                                             std::optional<double> repeat_times) {
  // repeat_times wins over repeat. For example, 2.0 gives 2, while 2.5 or -1 are refused; when
  // repeat_times is absent, repeat true gives 0 and anything else gives 1.
  if (repeat_times) {
    double d = *repeat_times;
    if (!std::isfinite(d) || d < 0 || std::trunc(d) != d)
      return errs::Plain("repeat_times 必须是 >=0 的整数");
    // Anything this large is refused by the play-path check anyway.
    return d > 1e15 ? static_cast<long long>(1e15) : static_cast<long long>(d);
  }
  if (repeat && *repeat) return 0LL;
  return 1LL;
}

errs::Result<void> AssertAncsRepeatTimes(long long count) {
  if (count >= 2)
    return errs::Plain(
        "当前 ANCS 路径仅支持 repeat_times=0（无限循环）或 1（播放一轮）；N>=2 需非 ANCS 路径");
  return errs::Ok();
}

}  // namespace tn::light
