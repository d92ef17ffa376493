// A key repeated inside a map keeps its later value, in every record whose format says so: a
// subnet registry's two maps, a sync request's tips and an update set's artifacts. A field of
// the record given twice is still refused. Each text goes through the reader its record really
// meets: the registry file reader, the line codec of a peer stream, and the verification of a
// signed update set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/daemon/release/release_verify.hpp"
#include "qel/daemon/testing/release_signer.hpp"
#include "qel/net/records/ndjson.hpp"
#include "qel/net/records/registry.hpp"
#include "qel/net/records/sync.hpp"

namespace qel::daemon {
namespace {

using release_test::kNowMs;
using release_test::ReleaseSigner;

// Sends JSON texts with repeated keys through three readers and compares what comes back as text.
// A case names its reader, and read_as turns that reader's result into one string: the record
// written out again, or the reason it was refused. Writing the record back shows which of two
// values survived, and also that a map left out of a registry is read as empty. The readers differ
// in how they fail: two give a message, while the line codec gives no record at all.
enum class Reader { RegistryFile, SyncLine, SignedUpdateSet };

// The record as read, written back compactly; or why it was not read.
std::string read_as(Reader reader, const std::string& text, const ReleaseSigner& signer) {
  switch (reader) {
    case Reader::RegistryFile: {
      auto registry = json::from_text<net::SubnetRegistry>(text);
      return registry ? json::to_text(*registry) : "refused: " + registry.error().message;
    }
    case Reader::SyncLine: {
      // A new buffer for each text keeps an unfinished piece of one case from joining the next.
      net::NdjsonLineBuffer buffer;
      // The added newline completes the line. A line that cannot be decoded yields no record and
      // no reason, so the sync cases can expect no more than "dropped".
      const auto records = net::decode_ndjson_lines<net::SyncRecord>(buffer, text + "\n");
      return records.empty() ? "dropped" : json::to_text(records.front());
    }
    case Reader::SignedUpdateSet: {
      ReleaseTrust trust;
      trust.keys[signer.key_id] = signer.secret.public_key();
      trust.now_ms = kNowMs;
      // Each text is signed exactly as given, so a refusal comes from reading it and not from its
      // signature.
      const SignedRelease signed_text = signer.signed_text(text);
      auto set = verify_signed_update_set(
          SignedUpdateSet{signed_text.metadata_json, signed_text.signature_hex}, trust);
      // Just the artifacts are written back, since the set's other fields are the same in each
      // case.
      return set ? json::to_text(set->artifacts) : set.error().to_string();
    }
  }
  // No listed Reader gets here. The return stays because an enum variable can hold other values,
  // and running off the end of the function would be undefined behaviour.
  return "no reader";
}

TEST(RepeatedMapKeys, KeepTheLaterValueWhileARepeatedFieldIsRefused) {
  const ReleaseSigner signer;
  const std::string row_a = R"({"node":"A","status":"Active","epoch":1})";
  const std::string row_b = R"({"node":"B","status":"Offline","epoch":2})";
  // The expiry equals the clock in the trust, and the set is still accepted: a release expires
  // once the time is past this value, not on it. The text ends in a comma so that a case can
  // append its artifacts.
  const std::string set_head = R"({"version":1,"channel":"stable","expires_at_ms":)" +
                               std::to_string(kNowMs) + R"(,"key_id":")" + signer.key_id + "\",";
  // Short digests such as "aa" will do, because verifying the set compares no artifact with them.
  auto artifact = [](const char* digest, int abi) {
    return std::string(R"({"artifact_sha256":")") + digest +
           R"(","brain_ipc_version":1,"broker_resource_abi":)" + std::to_string(abi) + "}";
  };
  struct Case {
    const char* what;
    Reader reader;
    std::string text;
    std::string expected;
  };
  // Replacing a value does not excuse the earlier one from being well formed. In "the earlier
  // value is still read" the first "n" lacks its epoch, so the whole registry is refused although
  // the second "n" would have replaced it. The null tip drops its sync line for the same reason.
  const std::vector<Case> cases = {
      {"registry: an endpoint id twice in by_id", Reader::RegistryFile,
       R"({"by_id":{"e":[)" + row_a + R"(],"f":[],"e":[)" + row_b + "]}}",
       R"({"by_id":{"e":[{"node":"B","status":"Offline","epoch":2}],"f":[]},"node_labels":{}})"},
      {"registry: a node id twice in node_labels", Reader::RegistryFile,
       R"({"node_labels":{"n":{"label":"a","epoch":1},"n":{"label":"b","epoch":2}}})",
       R"({"by_id":{},"node_labels":{"n":{"label":"b","epoch":2}}})"},
      {"registry: the earlier value is still read", Reader::RegistryFile,
       R"({"node_labels":{"n":{"label":"a"},"n":{"label":"b","epoch":2}}})",
       "refused: missing field `epoch`"},
      {"registry: a row's field twice", Reader::RegistryFile,
       R"({"by_id":{"e":[{"node":"A","node":"B","status":"Active","epoch":1}]}})",
       "refused: duplicate field `node`"},
      {"registry: by_id given twice", Reader::RegistryFile, R"({"by_id":{},"by_id":{}})",
       "refused: duplicate field `by_id`"},
      {"registry: node_labels given twice", Reader::RegistryFile,
       R"({"node_labels":{},"node_labels":{}})", "refused: duplicate field `node_labels`"},

      {"sync request: a branch's tip twice", Reader::SyncLine,
       R"({"kind":"request","sync_id":"s","refs":["a-x"],"have_tips":{"a-x":"1","p-y":"2","a-x":"3"}})",
       R"({"kind":"request","sync_id":"s","refs":["a-x"],"have_tips":{"a-x":"3","p-y":"2"}})"},
      {"sync request: an earlier tip that is no text", Reader::SyncLine,
       R"({"kind":"request","sync_id":"s","refs":[],"have_tips":{"a-x":null,"a-x":"3"}})",
       "dropped"},
      {"sync request: have_tips given twice", Reader::SyncLine,
       R"({"kind":"request","sync_id":"s","refs":[],"have_tips":{},"have_tips":{}})", "dropped"},

      {"update set: a platform twice", Reader::SignedUpdateSet,
       set_head + R"("artifacts":{"p":)" + artifact("aa", 1) + R"(,"q":)" + artifact("cc", 1) +
           R"(,"p":)" + artifact("bb", 2) + "}}",
       R"({"p":{"artifact_sha256":"bb","brain_ipc_version":1,"broker_resource_abi":2},)"
       R"("q":{"artifact_sha256":"cc","brain_ipc_version":1,"broker_resource_abi":1}})"},
      {"update set: an artifact's field twice", Reader::SignedUpdateSet,
       set_head + R"("artifacts":{"p":{"artifact_sha256":"aa","artifact_sha256":"bb",)"
                  R"("brain_ipc_version":1,"broker_resource_abi":1}}})",
       "malformed release: duplicate field `artifact_sha256`"},
      {"update set: artifacts given twice", Reader::SignedUpdateSet,
       set_head + R"("artifacts":{},"artifacts":{}})",
       "malformed release: duplicate field `artifacts`"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_as(c.reader, c.text, signer), c.expected) << c.what;
}

}  // namespace
}  // namespace qel::daemon
