/*
 * Checks the rules that tie manifest fields to one another, such as a chosen strategy and the
 * fields it needs. Manifest::validate looks at the adapter's name, version and kind first, then at
 * the optional sections that are present, handing the larger ones to helpers. It stops at the
 * first failure, so a caller learns of one problem at a time and the order of the checks decides
 * which. A default-built Status means success, and the manifest itself is not changed.
 */
#include "qel/runtime/manifest/model.hpp"
#include "qel/runtime/utf8.hpp"

namespace qel::runtime::manifest {

namespace {

using Check = Status<ManifestError>;

Check fail(std::string message) {
  return Err{ManifestError::invalid(std::move(message))};
}

Check check_shell(const Shell& shell) {
  if (shell.tunnel.protocol && !shell.tunnel.enable)
    return fail(
        "[shell.tunnel]: `protocol` label needs `enable = true` \u2014 the label only describes an "
        "enabled tunnel's opaque wire");
  for (const auto& [name, capability] : shell.capabilities) {
    if (capability.class_key && capability.require_approval == ShellApproval::None)
      return fail("[shell.capabilities." + name +
                  "]: `class_key` needs a gated `require_approval` (remembered|always) \u2014 a "
                  "class key only scopes a grant");
  }
  return {};
}

Check check_history(const History& history) {
  // Each strategy demands only its own fields and does not object to those of another: a `fetcher`
  // beside the native strategy passes. Native needs no further field.
  switch (history.strategy) {
    case HistoryStrategy::Fetcher:
      if (!history.fetcher) return fail("[history] strategy = \"fetcher\" requires `fetcher`");
      break;
    case HistoryStrategy::LocateNormalize:
      if (!history.locate_template || !history.normalize_command)
        return fail(
            "[history] strategy = \"locate_normalize\" requires both `locate_template` and "
            "`normalize_command`");
      break;
    case HistoryStrategy::Native:
      break;
  }
  return {};
}

Check check_digest(const Digest& digest, const std::optional<History>& history) {
  if (is_blank(digest.extractor)) return fail("[digest] requires a non-empty `extractor` command");
  // The template counts whatever the history strategy is; a [history] section without one is no
  // place to read from, and then `source` is required.
  bool history_locates = history && history->locate_template;
  if (!digest.source && !history_locates)
    return fail(
        "[digest] needs `source` (own-source) or a [history] `locate_template` to read from (a "
        "log-less adapter pushes via `api digest-entry` and declares no [digest])");
  // An absent `window_turns` passes; only an explicit 0 is refused.
  if (digest.window_turns && *digest.window_turns == 0)
    return fail("[digest] `window_turns` must be greater than 0");
  return {};
}

Check check_update(const Update& update) {
  switch (update.avenue) {
    case UpdateAvenue::Delegated:
      if (!update.command) return fail("[update] avenue = \"delegated\" requires `command`");
      break;
    case UpdateAvenue::FilePull:
      // `repo` is tested before `signing_key`, so an update section lacking both reports `repo`
      // first.
      if (!update.repo) return fail("[update] avenue = \"file_pull\" requires `repo`");
      if (!update.signing_key)
        return fail(
            "[update] avenue = \"file_pull\" requires `signing_key` (adapter content signing)");
      break;
    case UpdateAvenue::GhRelease:
      if (!update.repo)
        return fail(
            "[update] avenue = \"gh_release\" requires `repo` (the user/repo whose GitHub "
            "releases ship updates)");
      break;
  }
  return {};
}

}  // namespace

Status<ManifestError> Manifest::validate() const {
  // The name comes first because the messages of the next checks quote it.
  if (is_blank(adapter.name)) return fail("adapter.name must not be empty");
  if (is_blank(adapter.version))
    return fail("adapter '" + adapter.name + "': version must not be empty");
  // The kind and the [shell] section have to agree in both directions: a shell adapter must have
  // the section, and a harness adapter must not.
  if (adapter.kind == AdapterKind::Shell && !shell)
    return fail("shell adapter '" + adapter.name + "' is missing its [shell] section");
  if (adapter.kind == AdapterKind::Harness && shell)
    return fail("harness adapter '" + adapter.name +
                "' must not declare a [shell] section (set kind = \"shell\")");
  if (shell) {
    auto ok = check_shell(*shell);
    if (!ok) return ok;
  }
  if (history) {
    auto ok = check_history(*history);
    if (!ok) return ok;
  }
  if (digest) {
    // History is passed along because the digest may read through its `locate_template`. If
    // present, it has already passed its own check here.
    auto ok = check_digest(*digest, history);
    if (!ok) return ok;
  }
  if (message_idle_translation_binary && is_blank(message_idle_translation_binary->path))
    return fail(
        "[message-idle-translation-binary] `path` must be non-empty (omit the table entirely for "
        "no translation binary)");
  for (const auto& [name, var] : env) {
    // Only injected variables must carry a value; one with another direction may leave it out.
    if (var.direction == EnvDirection::Inject && !var.value)
      return fail("[env." + name + "] direction = \"inject\" requires a `value`");
  }
  if (update) return check_update(*update);
  return {};
}

}  // namespace qel::runtime::manifest
