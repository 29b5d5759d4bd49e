/*
 * Resolves the active profile and assembles the Context that each handler receives. Build rejects
 * an unsafe profile name before it resolves the format or derives paths from the name.
 */
#include "internal/clictx/clictx.hpp"

#include <cstdlib>

#include "internal/fsutil/fsutil.hpp"
#include "internal/text/text.hpp"

namespace tn::clictx {

std::string ResolveActiveProfile(const std::string& flag) {
  std::string v = text::TrimSpaceCopy(flag);
  if (!v.empty()) return v;
  // A variable that is set but blank falls through, just like an unset one.
  if (const char* env = std::getenv("TANDREL_PROFILE")) {
    v = text::TrimSpaceCopy(env);
    if (!v.empty()) return v;
  }
  v = paths::ReadActiveProfile();
  if (!v.empty()) return v;
  return "default";
}

errs::Result<Context> Build(const std::string& profile_flag, const std::string& format_flag,
                            bool quiet, bool color) {
  Context ctx;
  ctx.Profile = ResolveActiveProfile(profile_flag);
  if (!fsutil::IsSafeName(ctx.Profile)) {
    return errs::New("TANDREL_INVALID_ARGUMENT", "profile 名称不合法：" + ctx.Profile)
        .WithHint("profile 名称必须是单个安全的路径段（不含 / \\ : 且不是 . 或 ..）");
  }
  TN_TRY_ASSIGN(ctx.Format, output::ResolveFormat(format_flag, output::StdoutIsTTY()));
  // This point is reached only for names that passed IsSafeName, so no unsafe name ever reaches
  // path building.
  ctx.Paths = paths::For(ctx.Profile);
  ctx.Quiet = quiet;
  ctx.Color = color;
  return ctx;
}

}  // namespace tn::clictx
