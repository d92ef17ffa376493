#pragma once
// What a peer may do to a shell hosted here, by its owner (a local endpoint) and its name or
// alias:
//   relink  start the shell again when its record is not "online", so it binds with a fresh
//           link token
//   cmd     check the op against the shell's vocabulary and approvals, spool the signed
//           shell_command line, wake a persistent shell that is not online, and type the
//           pending lines into a shell that reads them on standard input
//   drive   put a drive frame into the shell's live slot on the drive hub; a drive for a shell
//           that is not online is dropped
// An owner that is no single path component names no shell here.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/base/result.hpp"
#include "qel/daemon/linkhost/link_outcome.hpp"
#include "qel/daemon/shell/shellhost.hpp"
#include "qel/net/records/shell_link.hpp"
#include "qel/store/data_home.hpp"
#include "qel/store/grants.hpp"
#include "qel/store/shellinfo.hpp"

namespace qel::daemon {

template <class T>
using LinkResult = Result<T, LinkError>;

struct ShellInstance {
  std::string name;  // the shell's directory name
  store::ShellInfo record;
  ShellTable table;  // the [shell] table of its adapter's manifest, profile applied
};

LinkResult<ShellInstance> find_shell_instance(const std::filesystem::path& owlery,
                                              const store::DataHome& home, std::string_view owner,
                                              std::string_view shell_ref);

// Launches the shell unless its record is "online" (AlreadyOnline); the record is left as it
// is. The shell's name and pid.
LinkResult<std::pair<std::string, uint32_t>> relink_shell(ShellHost& shells,
                                                          const std::filesystem::path& owlery,
                                                          const store::DataHome& home,
                                                          std::string_view owner,
                                                          std::string_view shell_ref);

// The decision once this node's id and the grants are known: none or no capability passes;
// "remembered" passes with a grant of "shell-act:<op>" for the owner and this node with the
// capability's class key; "always" never passes.
Status<LinkError> approval_for(const ShellTable& table, std::string_view op, std::string_view owner,
                               std::string_view node_id, const store::GrantStore& grants);
// The same with this node's id and the grants of `home`.
Status<LinkError> check_op_approval(const ShellTable& table, std::string_view op,
                                    std::string_view owner, const store::DataHome& home);

// Spools the signed command line; nothing is spooled when a check fails. The shell's name and
// table.
LinkResult<std::pair<std::string, ShellTable>> spool_shell_command(
    const std::filesystem::path& owlery, const store::DataHome& home, std::string_view owner,
    std::string_view shell_ref, std::string_view op, const std::vector<std::string>& args);

struct PreparedDrive {
  std::string name;
  bool live = false;  // false: the shell is not online and the drive is dropped
  std::string token;  // the link token, for the hub (never for the peer)
  std::string frame;  // the drive EVENT text
};
LinkResult<PreparedDrive> prepare_drive(const std::filesystem::path& owlery,
                                        const store::DataHome& home, std::string_view owner,
                                        std::string_view shell_ref, std::string_view drive_type,
                                        std::string_view payload);

// The shell's name and whether the frame reached the live slot.
LinkResult<std::pair<std::string, bool>> drive_shell(
    ShellHost& shells, const std::filesystem::path& owlery, const store::DataHome& home,
    std::string_view owner, std::string_view shell_ref, std::string_view drive_type,
    std::string_view payload);

net::ShellLinkRecord link_reply(std::string outcome, std::string detail);

// One request: the reply to send and the outcome to report.
std::pair<net::ShellLinkRecord, LinkOutcome> run_shell_link_action(
    ShellHost& shells, const std::filesystem::path& owlery, const store::DataHome& home,
    std::string_view owner, std::string_view shell_ref, std::string_view action,
    const std::vector<std::string>& args, std::string_view op_id);

}  // namespace qel::daemon
