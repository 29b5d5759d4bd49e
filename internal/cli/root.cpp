/*
 * Builds the whole command tree and runs it for the process. newRootCmd creates the root with its
 * version and four persistent flags (profile, format, quiet, no-color), which every subcommand
 * inherits, then attaches the top-level groups in a fixed order. Execute drops the program name
 * from argv and runs the tree. A nonzero parser code is returned as it is; otherwise the process
 * exits with the code the handler adapter recorded. An exception that escapes is printed as a JSON
 * error envelope on stdout with exit code 1.
 */
#include "internal/cli/root.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "internal/cli/cmd_auth.hpp"
#include "internal/cli/cmd_config.hpp"
#include "internal/cli/cmd_daemon.hpp"
#include "internal/cli/cmd_daemon_services.hpp"
#include "internal/cli/cmd_doctor.hpp"
#include "internal/cli/cmd_image.hpp"
#include "internal/cli/cmd_light.hpp"
#include "internal/cli/cmd_log.hpp"
#include "internal/cli/cmd_migrate.hpp"
#include "internal/cli/cmd_notification.hpp"
#include "internal/cli/cmd_owner.hpp"
#include "internal/cli/cmd_profile.hpp"
#include "internal/cli/cmd_recording.hpp"
#include "internal/cli/cmd_skills.hpp"
#include "internal/cli/cmd_sync.hpp"
#include "internal/cli/cmd_uninstall.hpp"
#include "internal/cli/cmd_update.hpp"
#include "internal/cli/cmd_voice.hpp"
#include "internal/cli/cmd_web.hpp"
#include "internal/cli/handler.hpp"
#include "internal/errs/errs.hpp"
#include "internal/output/output.hpp"
#include "internal/version/version.hpp"

namespace tn::cli {

std::unique_ptr<Command> newRootCmd() {
  auto root = std::make_unique<Command>(
      "tandrel", "tandrel CLI",
      "tandrel —— 独立守护进程 + CLI：接收手机通知、Relay 隧道、灯效规则评估（Agent-Native）。");
  root->version = version::kVersion;
  root->AddPersistentFlag("profile", FlagType::kString, "", "切换 profile（默认 default）");
  root->AddPersistentFlag("format", FlagType::kString, "",
                          "输出格式：json|pretty|table|ndjson（TTY 默认 pretty，管道默认 json）");
  root->AddPersistentFlag("quiet", FlagType::kBool, "", "抑制进度日志，只输出最终结果");
  root->AddPersistentFlag("no-color", FlagType::kBool, "", "关闭终端颜色");
  // Top-level commands are added here in their documented order as each group
  // is built.
  root->AddCommand(newConfigCmd());
  root->AddCommand(newProfileCmd());
  root->AddCommand(newAuthCmd());
  root->AddCommand(newOwnerCmd());
  root->AddCommand(newDaemonCmd());
  root->AddCommand(newNotificationCmd());
  root->AddCommand(newSyncCmd());
  root->AddCommand(newRecordingCmd());
  root->AddCommand(newVoiceCmd());
  root->AddCommand(newImageCmd());
  root->AddCommand(newSyncedWebPageCmd());
  root->AddCommand(newMonitorCmd());
  root->AddCommand(newLightCmd());
  root->AddCommand(newLightruleCmd());
  root->AddCommand(newTunnelCmd());
  root->AddCommand(newGatewayCmd());
  root->AddCommand(newAPICmd());
  root->AddCommand(newLogCmd());
  root->AddCommand(newMigrateCmd());
  root->AddCommand(newUpdateCmd());
  root->AddCommand(newSkillsCmd());
  root->AddCommand(newDoctorCmd());
  root->AddCommand(newUninstallCmd());
  return root;
}

int Execute(int argc, char** argv) {
  // When argc is 0 the range is empty; without the guard, argv + 1 would run past argv + argc.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    auto root = newRootCmd();
    int rc = ExecuteTree(*root, args, stdout, stderr);
    // A nonzero code comes from the tree itself, so no handler result is involved. A zero code
    // only means parsing succeeded, so the leaf's outcome comes from the adapter's recorded code.
    if (rc != 0) return rc;
    return RecordedExitCode();
  } catch (const std::exception& e) {
    // No Context exists at this point, so the envelope is always written as JSON whatever --format
    // was given.
    output::RenderError(stdout, errs::Plain(e.what()), output::kJSON);
    return 1;
  }
}

}  // namespace tn::cli
