// image: the images the phone synced, read straight from the profile's image
// folder; nothing is downloaded here.

#include "internal/cli/cmd_image.hpp"

#include "internal/cli/cmd_notification.hpp"
#include "internal/cli/handler.hpp"
#include "internal/image/store.hpp"
#include "internal/notif/query.hpp"

namespace tn::cli {

using value::Value;

namespace {

// Entries brought in from before labels existed count as "legacy".
std::string labelOrLegacy2(const image::Entry& e) {
  return e.clientLabel.empty() ? "legacy" : e.clientLabel;
}

Value imageEntryAsAny(const image::Entry& e) { return e.ToValue(); }

std::optional<image::Entry> findImage(const std::vector<image::Entry>& entries,
                                      const std::string& id) {
  // This is a linear scan; if two entries share an id, the first one wins.
  for (const auto& e : entries)
    if (e.imageId == id) return e;
  return std::nullopt;
}

errs::Error notFound(const std::string& id) {
  return errs::New("TANDREL_NOT_FOUND", "图片不存在：" + id);
}

errs::Result<Value> imageList(clictx::Context& ctx, Command& cmd, const std::vector<std::string>&) {
  const std::string status = flagStr(cmd, "status");
  const std::string client = flagStr(cmd, "client");
  const std::string app = flagStr(cmd, "app");
  const std::string from = flagStr(cmd, "from");
  const std::string to = flagStr(cmd, "to");
  std::vector<image::Entry> kept;
  // The filters combine with AND, and each empty flag turns its filter off. --client all also
  // turns the client filter off, and unlabelled entries match --client legacy.
  for (auto& e : image::ReadIndex(ctx.Paths.Images)) {
    if (!status.empty() && e.status != status) continue;
    if (!client.empty() && client != "all" && labelOrLegacy2(e) != client) continue;
    // The app filter is reused from notifications by putting source_app into a throwaway
    // StoredNotification, so --app matches the same way for images and notifications.
    notif::StoredNotification probe;
    probe.appName = e.metadata.source_app;
    if (!notif::MatchesAppFilter(app, probe)) continue;
    // Both bounds are inclusive and compared as plain strings against created_at, with no date
    // parsing.
    if (!from.empty() && e.metadata.created_at < from) continue;
    if (!to.empty() && e.metadata.created_at > to) continue;
    kept.push_back(std::move(e));
  }
  // Sorting newest first before truncating makes --limit keep the most recent images.
  image::SortByCreatedDesc(kept);
  // The limit defaults to 100 and a negative value clamps to 0, giving an empty list. total counts
  // what is returned after truncation, not everything that matched.
  int64_t limit = atoiDefault(flagStr(cmd, "limit"), 100);
  if (limit < 0) limit = 0;
  if (static_cast<size_t>(limit) < kept.size()) kept.resize(static_cast<size_t>(limit));
  Value images = Value::List();
  for (const auto& e : kept) images.Push(imageEntryAsAny(e));
  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("total", static_cast<long long>(kept.size()));
  out.Set("images", std::move(images));
  return out;
}

errs::Result<Value> imageStatus(clictx::Context& ctx, Command&,
                                const std::vector<std::string>& args) {
  auto e = findImage(image::ReadIndex(ctx.Paths.Images), args[0]);
  if (!e) return notFound(args[0]);
  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("image", e->ToValue());
  return out;
}

errs::Result<Value> imagePath(clictx::Context& ctx, Command& cmd,
                              const std::vector<std::string>& args) {
  auto e = findImage(image::ReadIndex(ctx.Paths.Images), args[0]);
  if (!e) return notFound(args[0]);
  // --thumbnail picks the thumbnail path instead of the main file; either may be absent.
  const std::optional<std::string>& stored = flagBool(cmd, "thumbnail") ? e->thumbnail : e->localFile;
  // An image is ready only with status "synced" and a non-empty stored path. Otherwise the error
  // carries the status and lastError, which is a default Value when there is none.
  if (e->status != "synced" || !stored || stored->empty()) {
    return errs::New("TANDREL_IMAGE_NOT_READY", "图片 " + args[0] + " 尚未下载完成")
        .WithDetail("status", e->status)
        .WithDetail("lastError", e->lastError ? Value(*e->lastError) : Value());
  }
  Value out = Value::Map();
  out.Set("ok", true);
  // The stored name is turned into a full path under the images folder by image::ResolveFile.
  out.Set("path", image::ResolveFile(ctx.Paths.Images, *stored));
  return out;
}

errs::Result<Value> imageStoragePath(clictx::Context& ctx, Command&,
                                     const std::vector<std::string>&) {
  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("path", ctx.Paths.Images);
  return out;
}

errs::Result<Value> imageLatest(clictx::Context& ctx, Command&, const std::vector<std::string>&) {
  auto entries = image::ReadIndex(ctx.Paths.Images);
  image::SortByCreatedDesc(entries);
  Value out = Value::Map();
  out.Set("ok", true);
  // An empty index gives a default Value for image rather than an error.
  out.Set("image", entries.empty() ? Value() : entries.front().ToValue());
  return out;
}

}  // namespace

std::unique_ptr<Command> newImageCmd() {
  auto g = Group("image", "图片管理 🟢");
  auto list = Leaf("list", "列出所有图片", NoArgs(), imageList);
  list->AddFlag("status", FlagType::kString, "", "syncing|synced|sync_failed");
  list->AddFlag("app", FlagType::kString, "", "按来源应用过滤");
  list->AddFlag("client", FlagType::kString, "", "按 clientLabel 过滤；all 为全部");
  list->AddFlag("from", FlagType::kString, "", "created_at 起");
  list->AddFlag("to", FlagType::kString, "", "created_at 止");
  list->AddFlag("limit", FlagType::kString, "100", "最大返回条数");
  g->AddCommand(std::move(list));
  g->AddCommand(Leaf("status <id>", "查看单张图片详情", ExactArgs(1), imageStatus));
  auto path = Leaf("path <id>", "打印图片本地文件绝对路径", ExactArgs(1), imagePath);
  path->AddFlag("thumbnail", FlagType::kBool, "", "返回缩略图路径（若有）");
  g->AddCommand(std::move(path));
  g->AddCommand(Leaf("storage-path", "打印图片存储目录绝对路径", NoArgs(), imageStoragePath));
  g->AddCommand(Leaf("+latest", "展示最新一张图片详情", NoArgs(), imageLatest));
  return g;
}

}  // namespace tn::cli
