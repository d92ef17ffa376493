// Arbitrary bytes as signed release records, update sets, release metadata and the release keys
// file: nothing may crash, whatever reads must write back to text that reads the same, and
// verification must end in a value for every input.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qel/base/hex.hpp"
#include "qel/base/logger.hpp"
#include "qel/daemon/release/release_trust.hpp"
#include "qel/daemon/release/release_verify.hpp"
#include "qel/daemon/release/serve.hpp"

namespace {

using namespace qel::daemon;

template <class T>
void check_rewrites(std::string_view text) {
  auto read = qel::json::from_text<T>(text);
  if (!read.ok()) return;
  auto again = qel::json::from_text<T>(qel::json::to_text(*read));
  if (!again.ok() || !(*again == *read)) std::abort();
}

// A fixed trusted key, so that signature checks run on every input that reaches them.
const ReleaseTrust& trust() {
  static const ReleaseTrust t = [] {
    ReleaseTrust made;
    qel::Ed25519PublicKey key{};
    key[0] = 0x5a;
    for (uint8_t seed = 1; !parse_release_key(qel::to_hex(key)).ok(); ++seed) key[1] = seed;
    made.keys["k"] = *parse_release_key(qel::to_hex(key));
    made.revoked.insert("r");
    return made;
  }();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  check_rewrites<SignedRelease>(text);
  check_rewrites<SignedUpdateSet>(text);
  check_rewrites<ReleaseMetadata>(text);
  check_rewrites<UpdateSetMetadata>(text);
  check_rewrites<ReleaseKeysFile>(text);

  // The input as metadata under a signature cut from its own bytes.
  std::string signature(text.substr(0, std::min<size_t>(size, 128)));
  auto single = verify_signed_release(SignedRelease{std::string(text), signature}, trust());
  auto set = verify_signed_update_set(SignedUpdateSet{std::string(text), signature}, trust());
  if (single.ok() || set.ok()) std::abort();  // nobody holds the secret half of that key
  (void)single.error().to_string();
  (void)set.error().to_string();
  (void)offer_for_query(StagedRelease{SignedRelease{std::string(text), signature}}, 0, "stable");
  (void)offer_for_query(StagedRelease{SignedUpdateSet{std::string(text), signature}}, 0, "stable");
  if (auto m = qel::json::from_text<UpdateSetMetadata>(text)) {
    (void)m->artifact_for(current_platform());
    (void)check_update_set_digest(*m, current_platform(), qel::bytes_of(text));
  }

  // The input as a keys file, and as a key's and a signature's hex.
  qel::NullLogger log;
  const BuiltinReleaseKey builtins[] = {{"rel-primary-2026", text.substr(0, 64)}};
  ReleaseTrust loaded = release_trust_from_text(builtins, text, 1, 2, log);
  for (const auto& [id, key] : loaded.keys) {
    if (!parse_release_key(qel::to_hex(key)).ok()) std::abort();
  }
  auto decoded = qel::decode_hex(text);
  if (decoded.ok() && qel::to_hex(*decoded).size() != size) std::abort();
  (void)verify_release_signature("m", text, trust().keys.begin()->second);
  return 0;
}
