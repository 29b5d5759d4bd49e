#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cli/command.hpp"
#include "internal/errs/errs.hpp"
#include "internal/notif/timeparse.hpp"
#include "internal/value/value.hpp"
#include "internal/webpage/store.hpp"

namespace tn::cli {

std::unique_ptr<Command> newSyncedWebPageCmd();

// A --from/--to bound: none when empty, else a time with its zone.
errs::Result<std::optional<notif::Instant>> parseWebListBoundary(const std::string& value,
                                                                 const std::string& flag);
// The page of a full hash, or of a prefix of at least 8 digits that only one
// page has; any letter case.
std::optional<webpage::Entry> findWebPageByHash(const std::vector<webpage::Entry>& entries,
                                                const std::string& asked);
// The absolute path of a stored relative path, or none when it would leave
// the folder.
std::optional<std::string> resolveWebPageFile(const std::string& folder,
                                              const std::string& relative);
// The pages, newest first, whose metadata or Markdown body holds the keyword.
value::Value searchWebPages(const std::string& folder, std::vector<webpage::Entry> entries,
                            const std::string& keyword, int64_t limit);
std::vector<std::string> matchingWebMetadataFields(const std::string& lower_keyword,
                                                   const webpage::Entry& e);
// The document without its front matter.
std::string markdownBody(std::string_view doc);
// The line with its blanks collapsed, cut to 240 characters around the keyword.
std::string clipWebSnippet(std::string_view line, const std::string& lower_keyword);
// A flag that must be a whole positive decimal number; empty gives the default.
errs::Result<int64_t> positiveIntFlag(const Command& cmd, const std::string& name, int64_t def);

}  // namespace tn::cli
