/*
 * Picks the ordinary user a root process should act as, or none when it is not root or nothing
 * names one. The two rule functions decide purely from the values handed to them. The
 * unelevated_identity overloads gather the real effective uid, the settings and, where asked, the
 * data home's owner, run a rule on them, and then add the supplementary groups, which the rules
 * leave empty. Nothing here changes the process's own ids.
 */
#include "qel/platform/unelevated.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <vector>

#include "qel/base/decimal.hpp"
#include "qel/platform/process_settings.hpp"
#include "qel/platform/user_account.hpp"

namespace qel::platform {
namespace {

// The range test comes before the cast, so an oversized value cannot wrap: with 32-bit ids,
// 4294967294 is the largest accepted, while 4294967296 would otherwise narrow to 0, which is root.
template <class Id>
std::optional<Id> parse_id(std::optional<std::string_view> text) {
  auto value = text ? parse_decimal_digits(*text) : std::nullopt;
  // (uid_t)-1 means "unchanged" to setuid-family calls.
  if (!value || *value >= std::numeric_limits<Id>::max()) return std::nullopt;
  return static_cast<Id>(*value);
}

// The view borrows the string inside `value`, so that optional must outlive it.
std::optional<std::string_view> view_of(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return std::string_view(*value);
}

std::vector<gid_t> supplementary_groups(uid_t uid, gid_t gid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result for an unknown uid, so both are tested; either way the
  // list is empty.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // When the array is too small, getgrouplist returns -1 and sets `count` to the size needed: a
  // user in 100 groups fails with 64 slots, and the second call has 100. If that fails too, the
  // primary group stands alone.
  if (::getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    if (::getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) return {gid};
  }
  // `count` is now the number stored. Without this cut, a user in 3 groups would keep 61 zero
  // entries, and gid 0 is root's group.
  groups.resize(static_cast<size_t>(count));
  return groups;
}

}  // namespace

std::optional<UserIdentity> unelevated_identity_from(uid_t effective_uid,
                                                     std::optional<std::string_view> sudo_uid,
                                                     std::optional<std::string_view> sudo_gid) {
  if (effective_uid != 0) return std::nullopt;
  auto uid = parse_id<uid_t>(sudo_uid);
  auto gid = parse_id<gid_t>(sudo_gid);
  if (!uid || !gid || *uid == 0) return std::nullopt;
  return UserIdentity{*uid, *gid, {}};
}

bool process_is_elevated() {
  return ::geteuid() == 0;
}

std::optional<UserIdentity> unelevated_identity_from(
    const ElevationFacts& facts, const std::function<std::optional<gid_t>(uid_t)>& primary_group) {
  if (facts.effective_uid != 0) return std::nullopt;
  auto optional_view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
    if (!s) return std::nullopt;
    return std::string_view(*s);
  };
  // Root was established above, so the literal 0 only satisfies the sudo rule's own test.
  if (auto sudo = unelevated_identity_from(0, optional_view(facts.sudo_uid),
                                           optional_view(facts.sudo_gid))) {
    return sudo;
  }
  // There is no gid variable to go with this uid, so the group is looked up; a user without one
  // falls through to the data home.
  if (auto uid = parse_id<uid_t>(optional_view(facts.pkexec_uid)); uid && *uid != 0) {
    if (auto gid = primary_group(*uid)) return UserIdentity{*uid, *gid, {}};
  }
  if (facts.data_home_owner && *facts.data_home_owner != 0 &&
      *facts.data_home_owner != static_cast<uid_t>(-1)) {
    const uid_t uid = *facts.data_home_owner;
    // A folder can belong to a uid without an account; its own group then stands in for the
    // primary group.
    auto gid = primary_group(uid);
    if (!gid) gid = facts.data_home_group;
    if (gid) return UserIdentity{uid, *gid, {}};
  }
  return std::nullopt;
}

std::optional<UserIdentity> unelevated_identity(
    const std::optional<std::filesystem::path>& data_home) {
  return unelevated_identity(data_home, read_process_settings());
}

std::optional<UserIdentity> unelevated_identity(
    const std::optional<std::filesystem::path>& data_home, const ProcessSettings& settings) {
  ElevationFacts facts;
  facts.effective_uid = ::geteuid();
  facts.sudo_uid = settings.sudo_uid;
  facts.sudo_gid = settings.sudo_gid;
  facts.pkexec_uid = settings.pkexec_uid;
  struct stat st {};
  // A failed stat leaves both owner facts empty, which makes the rule pass over the data home.
  if (data_home && ::stat(data_home->c_str(), &st) == 0) {
    facts.data_home_owner = st.st_uid;
    facts.data_home_group = st.st_gid;
  }
  auto identity = unelevated_identity_from(facts, [](uid_t uid) -> std::optional<gid_t> {
    auto account = lookup_user(uid);
    if (!account) return std::nullopt;
    return account->gid;
  });
  if (identity) identity->groups = supplementary_groups(identity->uid, identity->gid);
  return identity;
}

std::optional<UserIdentity> unelevated_identity() {
  return unelevated_identity(read_process_settings());
}

std::optional<UserIdentity> unelevated_identity(const ProcessSettings& settings) {
  auto identity =
      unelevated_identity_from(::geteuid(), view_of(settings.sudo_uid), view_of(settings.sudo_gid));
  if (identity) identity->groups = supplementary_groups(identity->uid, identity->gid);
  return identity;
}

}  // namespace qel::platform
