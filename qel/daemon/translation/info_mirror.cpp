/*
 * Two InfoMirror layers: one writes the mirrored fields into a session's info.json, the other
 * filters endpoints by id before handing the call to the mirror it wraps. The writer makes no
 * check of its own, so unvetted names need both: checked_info_mirror(store_info_mirror(home)).
 * Neither layer reports an outcome; a refused endpoint and a failed write both end silently.
 */
#include "qel/daemon/translation/info_mirror.hpp"

#include "qel/identity/endpoint_id.hpp"
#include "qel/store/info.hpp"
#include "qel/store/session_dir.hpp"

namespace qel::daemon {
namespace {

// Shares ownership of the wrapped mirror, which must not be null: a call with a valid endpoint
// dereferences it.
class CheckedInfoMirror final : public InfoMirror {
 public:
  explicit CheckedInfoMirror(std::shared_ptr<InfoMirror> inner) : inner_(std::move(inner)) {}
  void set_driven_by(std::string_view endpoint, const std::optional<std::string>& by) override {
    if (valid(endpoint)) inner_->set_driven_by(endpoint, by);
  }
  void set_viewer_count(std::string_view endpoint, uint32_t count) override {
    if (valid(endpoint)) inner_->set_viewer_count(endpoint, count);
  }
  void set_input_backpressure(std::string_view endpoint, bool on) override {
    if (valid(endpoint)) inner_->set_input_backpressure(endpoint, on);
  }

 private:
  // The empty endpoint is turned away first, so the result does not depend on how
  // validate_endpoint_id treats it.
  static bool valid(std::string_view endpoint) {
    return !endpoint.empty() && identity::validate_endpoint_id(endpoint).ok();
  }
  std::shared_ptr<InfoMirror> inner_;
};

// The session directory of the endpoint (no parent) in the data home, resolved at each call.
class StoreInfoMirror final : public InfoMirror {
 public:
  explicit StoreInfoMirror(store::DataHome home) : home_(std::move(home)) {}

  // The store's result is discarded because the interface returns nothing to the broker.
  void set_driven_by(std::string_view endpoint, const std::optional<std::string>& by) override {
    (void)store::set_info_driven_by(store::session_dir(home_.owlery_dir(), endpoint), by);
  }
  void set_viewer_count(std::string_view endpoint, uint32_t count) override {
    (void)store::set_info_viewer_count(store::session_dir(home_.owlery_dir(), endpoint), count);
  }
  void set_input_backpressure(std::string_view endpoint, bool on) override {
    (void)store::set_info_input_backpressure(store::session_dir(home_.owlery_dir(), endpoint), on);
  }

 private:
  store::DataHome home_;
};

}  // namespace

std::shared_ptr<InfoMirror> checked_info_mirror(std::shared_ptr<InfoMirror> inner) {
  return std::make_shared<CheckedInfoMirror>(std::move(inner));
}

std::shared_ptr<InfoMirror> store_info_mirror(store::DataHome home) {
  return std::make_shared<StoreInfoMirror>(std::move(home));
}

}  // namespace qel::daemon
