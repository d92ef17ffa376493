// Every record of the catalogue, read from JSON and written back, and every reader's refusals.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "qel/daemon/client/brain_event.hpp"
#include "qel/daemon/protocol/codec.hpp"
#include "qel/daemon/protocol/hello.hpp"
#include "qel/daemon/protocol/pair_join_reply.hpp"

namespace qel::daemon {
namespace {

// Reads `text` as the record named, then writes it back; "error: ..." when refused.
using RoundTrip = std::function<std::string(std::string_view)>;

// Makes the round trip for one record type. T is fixed when the template is instantiated, and the
// lambda captures nothing, so functions for unrelated record types all fit the one RoundTrip
// signature and can sit in a single map.
template <class T>
RoundTrip via() {
  return [](std::string_view text) -> std::string {
    auto value = json::parse(text);
    // Text that is not valid JSON gets a prefix of its own. A typing slip in a table's input
    // therefore cannot pass for a refusal by the record's reader, whose results start with "error:
    // ".
    if (!value) return "parse error: " + value.error().message;
    // Has to come before the read, so that the reader meets a repeated key once, with its last
    // value. {"from_seq":1,"from_seq":2} reads as 2, and nested objects are covered too: an addr
    // of {"id":"a","id":"b"} comes back as {"id":"b"}.
    collapse_repeated_keys(*value);
    auto record = read_record<T>(*value);
    if (!record) return "error: " + record.error().message;
    // Writes from the typed record and not from the parsed value, so unknown keys vanish, defaults
    // appear and the keys take the schema's order. That is what lets the tables below observe what
    // the reader stored.
    return json::to_text(*record);
  };
}

// Maps the names used in the tables to their round trips. The map is a function-local static: it
// is built on the first call and later calls return the same object, which lets a caller compare
// an iterator from one call with end() from another. A record needs an entry here before a case
// can name it, and the string has to match the case's `record` exactly, since the lookup is by
// text and not by type.
const std::map<std::string, RoundTrip>& records() {
  static const std::map<std::string, RoundTrip> all = {
      {"Hello", via<Hello>()},
      {"SpawnReq", via<SpawnReq>()},
      {"Spawned", via<Spawned>()},
      {"SubscribeReq", via<SubscribeReq>()},
      {"SubscribedReply", via<SubscribedReply>()},
      {"UnsubscribeReq", via<UnsubscribeReq>()},
      {"InputReq", via<InputReq>()},
      {"ResizeReq", via<ResizeReq>()},
      {"KillReq", via<KillReq>()},
      {"OutputEvent", via<OutputEvent>()},
      {"ExitEvent", via<ExitEvent>()},
      {"SizeEvent", via<SizeEvent>()},
      {"AppliedEvent", via<AppliedEvent>()},
      {"ViewerEvictedEvent", via<ViewerEvictedEvent>()},
      {"DisplacedEvent", via<DisplacedEvent>()},
      {"ErrorEvent", via<ErrorEvent>()},
      {"SessionsReply", via<SessionsReply>()},
      {"EndpointInputReq", via<EndpointInputReq>()},
      {"EndpointInjected", via<EndpointInjected>()},
      {"BrainRestarted", via<BrainRestarted>()},
      {"NetDialReq", via<NetDialReq>()},
      {"NetDialed", via<NetDialed>()},
      {"NetStreamOpenReq", via<NetStreamOpenReq>()},
      {"NetStreamOpened", via<NetStreamOpened>()},
      {"NetStreamSendReq", via<NetStreamSendReq>()},
      {"NetSent", via<NetSent>()},
      {"NetStatusReply", via<NetStatusReply>()},
      {"NetStreamsReply", via<NetStreamsReply>()},
      {"NetStreamsSinceReq", via<NetStreamsSinceReq>()},
      {"NetStreamsSinceReply", via<NetStreamsSinceReply>()},
      {"NetStreamSubscribeReq", via<NetStreamSubscribeReq>()},
      {"NetStreamData", via<NetStreamData>()},
      {"NetStreamEof", via<NetStreamEof>()},
      {"NetPresenceSubscribeReq", via<NetPresenceSubscribeReq>()},
      {"NetPresenceEvent", via<NetPresenceEvent>()},
      {"PairJoinReq", via<PairJoinReq>()},
      {"PairJoinReply", via<PairJoinReply>()},
  };
  return all;
}

// One row of a table. The members are plain pointers to string literals, which live as long as the
// program, so the rows own nothing and a table can be a local array. The raw literals keep the
// JSON readable without escaped quotes.
struct Case {
  // Key into records(), not the record's `kind`: SpawnReq is listed under its type name, while its
  // kind is "spawn".
  const char* record;
  const char* input;
  const char* written;  // the written form, or "error: <reader's text>"
};

// Runs a table row by row. The two checks differ in force: an unknown record name ends this
// function at once, leaving the later rows unrun, because there is nothing to call; a wrong result
// is noted and the loop goes on, so one run shows all the mismatches among rows whose names are
// known.
void run(std::span<const Case> cases) {
  for (const Case& c : cases) {
    auto it = records().find(c.record);
    ASSERT_NE(it, records().end()) << c.record;
    // The comparison is by content, since the left side is a std::string. All rows share this one
    // source line, so the record name and the input are added to the message to tell which row
    // failed.
    EXPECT_EQ(it->second(c.input), c.written) << c.record << " " << c.input;
  }
}

// 2^64 - 1, the largest uint64_t. The tables write the same digits out inside their JSON, for
// example as a from_seq, a seq and an op_id. A reader that went through a double would round it up
// to 18446744073709551616, so these rows show that the integer path keeps all 64 bits.
constexpr const char* kMaxU64 = "18446744073709551615";

// Full records are written exactly as read: keys in declaration order, compact.
TEST(Catalogue, EveryRecordRoundTrips) {
  // Nearly all rows expect their own input back, which checks the key order and the spacing as
  // well as the values. Two differ: NetStreamsSinceReq without max is written with "max":0, and
  // NetStreamsSinceReply is also given as the array [3,[],3]. SubscribedReply has a row for each
  // of its four roles, and ExitEvent has one with a code and one with null, as both are written
  // explicitly. The 65535 in ResizeReq is the top of the uint16_t range.
  const Case cases[] = {
      {"Hello", R"({"protocol_version":1,"role":"brain"})",
       R"({"protocol_version":1,"role":"brain"})"},
      {"SpawnReq",
       R"({"program":"sh","args":["-c","x"],"rows":24,"cols":80,"endpoint":"ep","cwd":"/tmp","env":{"A":"1","B":"2"},"translation_binary":"/bin/t"})",
       R"({"program":"sh","args":["-c","x"],"rows":24,"cols":80,"endpoint":"ep","cwd":"/tmp","env":{"A":"1","B":"2"},"translation_binary":"/bin/t"})"},
      {"Spawned", R"({"session_id":1,"pid":4242})", R"({"session_id":1,"pid":4242})"},
      {"SubscribeReq",
       R"({"session_id":3,"from_seq":18446744073709551615,"intent":"take","by":"me"})",
       R"({"session_id":3,"from_seq":18446744073709551615,"intent":"take","by":"me"})"},
      {"SubscribedReply", R"({"session_id":3,"role":"controller"})",
       R"({"session_id":3,"role":"controller"})"},
      {"SubscribedReply", R"({"session_id":3,"role":"viewer"})",
       R"({"session_id":3,"role":"viewer"})"},
      {"SubscribedReply", R"({"session_id":3,"role":"busy_controlled","by":"viewer cap reached"})",
       R"({"session_id":3,"role":"busy_controlled","by":"viewer cap reached"})"},
      {"SubscribedReply", R"({"session_id":3,"role":"took_control"})",
       R"({"session_id":3,"role":"took_control"})"},
      {"UnsubscribeReq", R"({"session_id":5})", R"({"session_id":5})"},
      {"InputReq", R"({"session_id":5,"data_b64":"aGk=","op_id":9,"ack":false})",
       R"({"session_id":5,"data_b64":"aGk=","op_id":9,"ack":false})"},
      {"ResizeReq", R"({"session_id":5,"rows":65535,"cols":1})",
       R"({"session_id":5,"rows":65535,"cols":1})"},
      {"KillReq", R"({"session_id":5})", R"({"session_id":5})"},
      {"OutputEvent", R"({"session_id":1,"seq":18446744073709551615,"data_b64":"AAE="})",
       R"({"session_id":1,"seq":18446744073709551615,"data_b64":"AAE="})"},
      {"ExitEvent", R"({"session_id":1,"code":-1})", R"({"session_id":1,"code":-1})"},
      {"ExitEvent", R"({"session_id":1,"code":null})", R"({"session_id":1,"code":null})"},
      {"SizeEvent", R"({"session_id":1,"rows":24,"cols":80})",
       R"({"session_id":1,"rows":24,"cols":80})"},
      {"AppliedEvent", R"({"session_id":1,"op_id":2,"applied_now":true})",
       R"({"session_id":1,"op_id":2,"applied_now":true})"},
      {"ViewerEvictedEvent", R"({"session_id":1})", R"({"session_id":1})"},
      {"DisplacedEvent", R"({"session_id":1,"by":"pump"})", R"({"session_id":1,"by":"pump"})"},
      {"ErrorEvent", R"({"message":"unknown command kind x"})",
       R"({"message":"unknown command kind x"})"},
      {"SessionsReply",
       R"({"sessions":[{"session_id":1,"endpoint":"e","resume_seq":7,"controller_by":"a"},{"session_id":2,"endpoint":"","resume_seq":0,"controller_by":null}]})",
       R"({"sessions":[{"session_id":1,"endpoint":"e","resume_seq":7,"controller_by":"a"},{"session_id":2,"endpoint":"","resume_seq":0,"controller_by":null}]})"},
      {"EndpointInputReq", R"({"endpoint":"e","data_b64":""})",
       R"({"endpoint":"e","data_b64":""})"},
      {"EndpointInjected", R"({"endpoint":"e","delivered":true})",
       R"({"endpoint":"e","delivered":true})"},
      {"BrainRestarted", R"({"honored":false})", R"({"honored":false})"},
      {"NetDialReq", R"({"addr":{"id":"ab","addrs":["127.0.0.1:1"]},"op_id":7})",
       R"({"addr":{"id":"ab","addrs":["127.0.0.1:1"]},"op_id":7})"},
      {"NetDialed",
       R"({"conn_id":1,"remote_id_hex":"ab","op_id":7,"applied_now":true,"remote_addr":{"id":"ab","addrs":[]}})",
       R"({"conn_id":1,"remote_id_hex":"ab","op_id":7,"applied_now":true,"remote_addr":{"id":"ab","addrs":[]}})"},
      {"NetStreamOpenReq", R"({"conn_id":1,"op_id":18446744073709551615})",
       R"({"conn_id":1,"op_id":18446744073709551615})"},
      {"NetStreamOpened", R"({"stream_id":2,"conn_id":1,"op_id":3,"applied_now":false})",
       R"({"stream_id":2,"conn_id":1,"op_id":3,"applied_now":false})"},
      {"NetStreamSendReq", R"({"stream_id":2,"data_b64":"eA==","op_id":4,"finish":true})",
       R"({"stream_id":2,"data_b64":"eA==","op_id":4,"finish":true})"},
      {"NetSent", R"({"stream_id":2,"op_id":4,"applied_now":true})",
       R"({"stream_id":2,"op_id":4,"applied_now":true})"},
      {"NetStatusReply",
       R"({"enabled":true,"node_id_hex":"ab","addr":{"id":"ab","addrs":[]},"conn_count":2})",
       R"({"enabled":true,"node_id_hex":"ab","addr":{"id":"ab","addrs":[]},"conn_count":2})"},
      {"NetStreamsReply",
       R"({"streams":[{"stream_id":1,"conn_id":1,"remote_id_hex":"ab","next_seq":3,"finished":true,"initiated_locally":true}]})",
       R"({"streams":[{"stream_id":1,"conn_id":1,"remote_id_hex":"ab","next_seq":3,"finished":true,"initiated_locally":true}]})"},
      {"NetStreamsSinceReq", R"({"after":7,"max":2})", R"({"after":7,"max":2})"},
      {"NetStreamsSinceReq", R"({"after":0})", R"({"after":0,"max":0})"},
      {"NetStreamsSinceReply",
       R"({"after":3,"streams":[{"stream_id":4,"conn_id":1,"remote_id_hex":"ab","next_seq":1,"finished":false,"initiated_locally":false}],"last":5})",
       R"({"after":3,"streams":[{"stream_id":4,"conn_id":1,"remote_id_hex":"ab","next_seq":1,"finished":false,"initiated_locally":false}],"last":5})"},
      {"NetStreamsSinceReply", R"([3,[],3])", R"({"after":3,"streams":[],"last":3})"},
      {"NetStreamSubscribeReq", R"({"stream_id":1,"from_seq":0})",
       R"({"stream_id":1,"from_seq":0})"},
      {"NetStreamData", R"({"stream_id":1,"seq":0,"data_b64":"AA=="})",
       R"({"stream_id":1,"seq":0,"data_b64":"AA=="})"},
      {"NetStreamEof", R"({"stream_id":1,"next_seq":4})", R"({"stream_id":1,"next_seq":4})"},
      {"NetPresenceSubscribeReq", R"({"from_seq":3})", R"({"from_seq":3})"},
      {"NetPresenceEvent", R"({"seq":0,"kind":"connected","conn_id":1,"remote_id_hex":"ab"})",
       R"({"seq":0,"kind":"connected","conn_id":1,"remote_id_hex":"ab"})"},
      {"PairJoinReq",
       R"({"subnet":"home","code":"123456","responder_addr":{"id":"ab","addrs":[]}})",
       R"({"subnet":"home","code":"123456","responder_addr":{"id":"ab","addrs":[]}})"},
      {"PairJoinReply",
       R"({"ok":false,"class":"rate-limited","retry_after_secs":30,"detail":"rate-limited — retry in 30s"})",
       R"({"ok":false,"class":"rate-limited","retry_after_secs":30,"detail":"rate-limited — retry in 30s"})"},
  };
  // A new member in a record shows up here as a mismatch if it is written by default, because the
  // expected text then lacks its key. Give it a value in both columns, in the schema's order.
  run(cases);
  EXPECT_EQ(std::string(kMaxU64), "18446744073709551615");
}

// What a reader takes for missing keys, null, arrays and unknown keys, seen in what it writes.
TEST(Catalogue, DefaultsOmissionsAndArrayForms) {
  // A missing key has three possible effects on the written form. A defaulted field appears with
  // its default: SpawnReq gains "args":[]. An optional field marked Omit::IfNone stays away, like
  // cwd. An optional field without that mark is written as null, like the pid of {"session_id":1}
  // in Spawned. Where a field is optional, an explicit null counts as missing, so "by":null
  // disappears from SubscribeReq.
  const Case cases[] = {
      {"Hello", R"([1,"brain"])", R"({"protocol_version":1,"role":"brain"})"},
      {"Hello", R"({"protocol_version":2,"role":"broker","x":1})",
       R"({"protocol_version":2,"role":"broker"})"},
      {"SpawnReq", R"({"program":"sh","rows":1,"cols":2})",
       R"({"program":"sh","args":[],"rows":1,"cols":2,"endpoint":""})"},
      {"SpawnReq", R"({"program":"sh","rows":1,"cols":2,"env":{"B":"2","A":"1","B":"3"}})",
       R"({"program":"sh","args":[],"rows":1,"cols":2,"endpoint":"","env":{"A":"1","B":"3"}})"},
      {"SpawnReq", R"(["sh",["a"],1,2])",
       R"({"program":"sh","args":["a"],"rows":1,"cols":2,"endpoint":""})"},
      {"Spawned", R"({"session_id":1})", R"({"session_id":1,"pid":null})"},
      {"SubscribeReq", R"({"session_id":1,"from_seq":0})",
       R"({"session_id":1,"from_seq":0,"intent":"control"})"},
      {"SubscribeReq", R"({"session_id":1,"from_seq":1,"from_seq":2,"by":null})",
       R"({"session_id":1,"from_seq":2,"intent":"control"})"},
      {"SubscribedReply", R"({"session_id":3,"role":"viewer","by":"x"})",
       R"({"session_id":3,"role":"viewer"})"},
      {"SubscribedReply", R"({"role":"busy_controlled","extra":[1],"by":"a","session_id":3})",
       R"({"session_id":3,"role":"busy_controlled","by":"a"})"},
      {"InputReq", R"({"session_id":5,"data_b64":""})",
       R"({"session_id":5,"data_b64":"","ack":true})"},
      {"KillReq", R"([7])", R"({"session_id":7})"},
      {"OutputEvent", R"([1,2,"AA=="])", R"({"session_id":1,"seq":2,"data_b64":"AA=="})"},
      {"OutputEvent", R"({"session_id":1,"seq":2,"data_b64":"","later_field":{"a":1}})",
       R"({"session_id":1,"seq":2,"data_b64":""})"},
      {"ExitEvent", R"({"session_id":1})", R"({"session_id":1,"code":null})"},
      {"ExitEvent", R"({"session_id":1,"code":-2147483648})",
       R"({"session_id":1,"code":-2147483648})"},
      {"AppliedEvent", R"({"session_id":1,"op_id":2})",
       R"({"session_id":1,"op_id":2,"applied_now":false})"},
      {"SessionsReply", R"({})", R"({"sessions":[]})"},
      {"SessionsReply", R"([])", R"({"sessions":[]})"},
      {"SessionsReply", R"({"sessions":[{"session_id":4}]})",
       R"({"sessions":[{"session_id":4,"endpoint":"","resume_seq":0,"controller_by":null}]})"},
      {"NetDialReq", R"({"addr":null})", R"({"addr":null})"},
      {"NetDialReq", R"({"addr":{"id":"a"},"op_id":null})", R"({"addr":{"id":"a"}})"},
      {"NetDialReq", R"({"addr":{"id":"a","id":"b"}})", R"({"addr":{"id":"b"}})"},
      {"NetDialed", R"({"conn_id":1,"remote_id_hex":"ab"})",
       R"({"conn_id":1,"remote_id_hex":"ab","applied_now":false,"remote_addr":null})"},
      {"NetStreamSendReq", R"({"stream_id":2,"data_b64":""})",
       R"({"stream_id":2,"data_b64":"","finish":false})"},
      {"NetSent", R"([2,9])", R"({"stream_id":2,"op_id":9,"applied_now":false})"},
      {"NetSent", R"({"stream_id":1,"stream_id":2,"op_id":5})",
       R"({"stream_id":2,"op_id":5,"applied_now":false})"},
      {"NetStatusReply", R"({"enabled":false})", R"({"enabled":false,"addr":null,"conn_count":0})"},
      {"NetStreamsReply", R"({})", R"({"streams":[]})"},
      {"NetStreamsReply", R"([])", R"({"streams":[]})"},
      {"NetStreamsReply",
       R"({"streams":[{"stream_id":1,"conn_id":1,"remote_id_hex":"ab","next_seq":0}]})",
       R"({"streams":[{"stream_id":1,"conn_id":1,"remote_id_hex":"ab","next_seq":0,"finished":false,"initiated_locally":false}]})"},
      {"NetStreamSubscribeReq", R"({"stream_id":1,"from_seq":2,"other":true})",
       R"({"stream_id":1,"from_seq":2})"},
      {"NetStreamSubscribeReq", R"([1,2])", R"({"stream_id":1,"from_seq":2})"},
      {"NetPresenceEvent", R"({"seq":1,"kind":"rebooted","conn_id":1,"remote_id_hex":"ab"})",
       R"({"seq":1,"kind":"rebooted","conn_id":1,"remote_id_hex":"ab"})"},
      {"PairJoinReq", R"({"subnet":"s","code":"1"})", R"({"subnet":"s","code":"1"})"},
      {"PairJoinReq", R"({"subnet":"s","code":"1","responder_addr":null})",
       R"({"subnet":"s","code":"1"})"},
      {"PairJoinReq", R"(["s","1"])", R"({"subnet":"s","code":"1"})"},
      {"PairJoinReply", R"({"ok":true})", R"({"ok":true,"detail":""})"},
  };
  // Some rows combine several rules. The env {"B":"2","A":"1","B":"3"} first loses its earlier B
  // and is then sorted by the map, giving {"A":"1","B":"3"}. An array may stop early once the
  // remaining fields can do without a value: ["sh",["a"],1,2] fills four of SpawnReq's eight. A
  // viewer reply with a stray `by` loses it, since that role has no such key. NetDialReq accepts a
  // null addr and writes it back as null, so there a required key means that it must be present,
  // not that it must hold an object.
  run(cases);
}

// Compares the complete text of each refusal, so the wording of the readers' messages is part of
// what is fixed here. Changing a field's type, its place in the schema or whether it is required
// can change these strings even when valid messages still read as before.
TEST(Catalogue, ReaderRefusals) {
  // Arrays fail in two ways. One that ends before a field that needs a value reports its own
  // length and the full field count: ["sh",[],1] stops before cols and gives "invalid length 3 ...
  // with 8 elements". One with too many entries, such as nine for SpawnReq, gives "expected fewer
  // elements in array". The count is worded as "1 element" for records with a single field, such
  // as KillReq. SubscribedReply has no array form, so [3,"viewer"] is refused for its type and not
  // for its length.
  const Case cases[] = {
      {"Hello", R"({"protocol_version":1})", "error: missing field `role`"},
      {"Hello", R"({"protocol_version":1,"role":"Brain"})",
       "error: unknown variant `Brain`, expected `broker` or `brain`"},
      {"Hello", R"([1,"brain",3])", "error: invalid length 3, expected fewer elements in array"},
      {"Hello", R"([1])", "error: invalid length 1, expected struct Hello with 2 elements"},
      {"SpawnReq", R"({"program":"sh","rows":1})", "error: missing field `cols`"},
      {"SpawnReq", R"({"program":"sh","rows":65536,"cols":1})",
       "error: invalid value: integer `65536`, expected u16"},
      {"SpawnReq", R"({"program":"sh","rows":-1,"cols":1})",
       "error: invalid value: integer `-1`, expected u16"},
      {"SpawnReq", R"({"program":"sh","rows":1,"cols":1,"env":{"A":1}})",
       "error: invalid type: integer `1`, expected a string"},
      {"SpawnReq", R"("sh")", "error: invalid type: string \"sh\", expected struct SpawnReq"},
      {"SpawnReq", R"(["sh",[],1])",
       "error: invalid length 3, expected struct SpawnReq with 8 elements"},
      {"SpawnReq", R"(["sh",[],1,1,"",null,{},null,0])",
       "error: invalid length 9, expected fewer elements in array"},
      {"Spawned", R"({"pid":1})", "error: missing field `session_id`"},
      {"Spawned", R"({"session_id":1,"pid":4294967296})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {"Spawned", R"([])", "error: invalid length 0, expected struct Spawned with 2 elements"},
      {"SubscribeReq", R"({"session_id":1})", "error: missing field `from_seq`"},
      {"SubscribeReq", R"({"session_id":1,"from_seq":0,"intent":"Viewer"})",
       "error: unknown variant `Viewer`, expected one of `viewer`, `control`, `take`"},
      {"SubscribeReq", R"({"session_id":1,"from_seq":0,"intent":null})",
       "error: invalid type: null, expected string or map"},
      {"SubscribeReq", R"({"session_id":1,"from_seq":18446744073709551616})",
       "error: invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"SubscribeReq", R"([1])",
       "error: invalid length 1, expected struct SubscribeReq with 4 elements"},
      {"SubscribedReply", R"([3,"viewer"])",
       "error: invalid type: sequence, expected struct SubscribedReply"},
      {"SubscribedReply", R"({"role":"viewer"})", "error: missing field `session_id`"},
      {"SubscribedReply", R"({"session_id":3})", "error: missing field `role`"},
      {"SubscribedReply", R"({"session_id":3,"role":"busy_controlled"})",
       "error: missing field `by`"},
      {"SubscribedReply", R"({"session_id":3,"role":"owner"})",
       "error: unknown variant `owner`, expected one of `controller`, `viewer`, `busy_controlled`, "
       "`took_control`"},
      {"SubscribedReply", R"({"session_id":3,"role":1})",
       "error: invalid type: integer `1`, expected variant identifier"},
      {"UnsubscribeReq", R"([1,2])", "error: invalid length 2, expected fewer elements in array"},
      {"UnsubscribeReq", R"([])",
       "error: invalid length 0, expected struct UnsubscribeReq with 1 element"},
      {"InputReq", R"({"session_id":1,"data_b64":"","ack":null})",
       "error: invalid type: null, expected a boolean"},
      {"InputReq", R"({"session_id":1,"data_b64":"","op_id":-1})",
       "error: invalid value: integer `-1`, expected u64"},
      {"InputReq", R"({"session_id":1,"data_b64":"","op_id":1.5})",
       "error: invalid type: floating point `1.5`, expected u64"},
      {"InputReq", R"([1])", "error: invalid length 1, expected struct InputReq with 4 elements"},
      {"ResizeReq", R"([1,2])",
       "error: invalid length 2, expected struct ResizeReq with 3 elements"},
      {"KillReq", R"([1,2])", "error: invalid length 2, expected fewer elements in array"},
      {"KillReq", R"([])", "error: invalid length 0, expected struct KillReq with 1 element"},
      {"OutputEvent", R"([1,2])",
       "error: invalid length 2, expected struct OutputEvent with 3 elements"},
      {"OutputEvent", R"([1,2,"",4])", "error: invalid length 4, expected fewer elements in array"},
      {"OutputEvent", R"(true)",
       "error: invalid type: boolean `true`, expected struct OutputEvent"},
      {"OutputEvent", R"({"session_id":1,"seq":2})", "error: missing field `data_b64`"},
      {"ExitEvent", R"({"session_id":1,"code":2147483648})",
       "error: invalid value: integer `2147483648`, expected i32"},
      {"ExitEvent", R"([])", "error: invalid length 0, expected struct ExitEvent with 2 elements"},
      {"SizeEvent", R"({"session_id":1,"rows":65536,"cols":1})",
       "error: invalid value: integer `65536`, expected u16"},
      {"SizeEvent", R"({"session_id":1,"rows":1})", "error: missing field `cols`"},
      {"SizeEvent", R"({"session_id":1})", "error: missing field `rows`"},
      {"SizeEvent", R"([1])", "error: invalid length 1, expected struct SizeEvent with 3 elements"},
      {"AppliedEvent", R"({"session_id":1,"op_id":2,"applied_now":null})",
       "error: invalid type: null, expected a boolean"},
      {"AppliedEvent", R"([1])",
       "error: invalid length 1, expected struct AppliedEvent with 3 elements"},
      {"ViewerEvictedEvent", R"([])",
       "error: invalid length 0, expected struct ViewerEvictedEvent with 1 element"},
      {"DisplacedEvent", R"({"session_id":1})", "error: missing field `by`"},
      {"DisplacedEvent", R"({"session_id":1,"by":null})",
       "error: invalid type: null, expected a string"},
      {"DisplacedEvent", R"([1])",
       "error: invalid length 1, expected struct DisplacedEvent with 2 elements"},
      {"ErrorEvent", R"({})", "error: missing field `message`"},
      {"ErrorEvent", R"([])", "error: invalid length 0, expected struct ErrorEvent with 1 element"},
      {"SessionsReply", R"({"sessions":null})", "error: invalid type: null, expected a sequence"},
      {"SessionsReply", R"({"sessions":[{"endpoint":"e"}]})", "error: missing field `session_id`"},
      {"SessionsReply", R"(5)", "error: invalid type: integer `5`, expected struct SessionsReply"},
      {"SessionsReply", R"({"sessions":[[]]})",
       "error: invalid length 0, expected struct SessionInfo with 4 elements"},
      {"EndpointInputReq", R"({"endpoint":"e"})", "error: missing field `data_b64`"},
      {"EndpointInputReq", R"(["e"])",
       "error: invalid length 1, expected struct EndpointInputReq with 2 elements"},
      {"NetDialReq", R"({"op_id":7})", "error: missing field `addr`"},
      {"NetDialReq", R"([])",
       "error: invalid length 0, expected struct NetDialReq with 2 elements"},
      {"NetDialReq", R"("x")", "error: invalid type: string \"x\", expected struct NetDialReq"},
      {"NetDialed", R"({"conn_id":1})", "error: missing field `remote_id_hex`"},
      {"NetDialed", R"([1])", "error: invalid length 1, expected struct NetDialed with 5 elements"},
      {"NetDialed", R"({"conn_id":1,"remote_id_hex":"a","applied_now":null})",
       "error: invalid type: null, expected a boolean"},
      {"NetStreamOpenReq", R"([])",
       "error: invalid length 0, expected struct NetStreamOpenReq with 2 elements"},
      {"NetStreamOpened", R"([2])",
       "error: invalid length 1, expected struct NetStreamOpened with 4 elements"},
      {"NetStreamSendReq", R"([2])",
       "error: invalid length 1, expected struct NetStreamSendReq with 4 elements"},
      {"NetSent", R"({"stream_id":2,"applied_now":true})", "error: missing field `op_id`"},
      {"NetSent", R"([2])", "error: invalid length 1, expected struct NetSent with 3 elements"},
      {"NetSent", R"([2,9,true,1])", "error: invalid length 4, expected fewer elements in array"},
      {"NetStatusReply", R"({})", "error: missing field `enabled`"},
      {"NetStatusReply", R"([])",
       "error: invalid length 0, expected struct NetStatusReply with 4 elements"},
      {"NetStreamsReply", R"({"streams":null})", "error: invalid type: null, expected a sequence"},
      {"NetStreamsReply", R"({"streams":[{"stream_id":1,"conn_id":1,"remote_id_hex":"a"}]})",
       "error: missing field `next_seq`"},
      {"NetStreamsReply", R"({"streams":[[1]]})",
       "error: invalid length 1, expected struct NetStreamInfo with 6 elements"},
      {"NetStreamsSinceReq", R"({"max":2})", "error: missing field `after`"},
      {"NetStreamsSinceReply", R"({"after":3,"streams":[]})", "error: missing field `last`"},
      {"NetStreamSubscribeReq", R"([1])",
       "error: invalid length 1, expected struct NetStreamSubscribeReq with 2 elements"},
      {"NetStreamSubscribeReq", R"([1,2,3])",
       "error: invalid length 3, expected fewer elements in array"},
      {"NetStreamSubscribeReq", R"(null)",
       "error: invalid type: null, expected struct NetStreamSubscribeReq"},
      {"NetStreamData", R"([1])",
       "error: invalid length 1, expected struct NetStreamData with 3 elements"},
      {"NetStreamEof", R"([1])",
       "error: invalid length 1, expected struct NetStreamEof with 2 elements"},
      {"NetPresenceSubscribeReq", R"([])",
       "error: invalid length 0, expected struct NetPresenceSubscribeReq with 1 element"},
      {"NetPresenceEvent", R"([1])",
       "error: invalid length 1, expected struct NetPresenceEvent with 4 elements"},
      {"PairJoinReq", R"({"subnet":"s"})", "error: missing field `code`"},
      {"PairJoinReq", R"(["s"])",
       "error: invalid length 1, expected struct PairJoinReq with 3 elements"},
      {"PairJoinReply", R"({})", "error: missing field `ok`"},
      {"PairJoinReply", R"([])",
       "error: invalid length 0, expected struct PairJoinReply with 4 elements"},
  };
  // Numbers fail by range or by type. 65536 for a u16 is still an integer, so it is an invalid
  // value; 18446744073709551616 no longer fits 64 bits, is parsed as floating point and becomes an
  // invalid type. A defaulted field may be absent but not null, which is why "ack":null is
  // refused. With several keys missing, the first in schema order is named: SizeEvent with just
  // session_id complains about `rows`, not `cols`.
  run(cases);
}

// Covers the sending side, where no JSON is read: each row holds a finished envelope next to the
// kind and payload text it should carry. The kinds are spelled out as literals because their style
// varies: "viewer_evicted" has an underscore and "endpoint-injected" a hyphen, so a receiver
// matching on the string would notice a change that looks cosmetic.
TEST(Catalogue, BuildersWriteTheirKindAndRecord) {
  struct BuilderCase {
    // Held by value and built while the table below is initialised, so the builders have all run
    // before the loop's first check.
    Envelope envelope;
    const char* kind;
    const char* payload;
  };
  // Three bytes fill exactly one base64 group, so the expected text is "AAEC" with no padding: the
  // 24 bits split into 0, 0, 4 and 2, which are A, A, E and C.
  const uint8_t bytes[] = {0, 1, 2};
  // Several rows pick an edge on purpose. An empty byte span gives an empty data_b64, an op_id of
  // nullopt leaves its key out, and a default json::Value is written as null. The cast of
  // 0xFFFFFFFF to int32_t wraps to -1, so a full 32-bit exit code appears as a negative number.
  // The WrongCode failure is given a delay of 5, yet no retry_after_secs is expected, since that
  // key belongs to RateLimited. Its literal needs the j delimiter because the text contains )" and
  // would otherwise end there.
  const BuilderCase cases[] = {
      {output_event_envelope(1, 2, bytes), "output",
       R"({"session_id":1,"seq":2,"data_b64":"AAEC"})"},
      {size_event_envelope(1, 24, 80), "size", R"({"session_id":1,"rows":24,"cols":80})"},
      {applied_event_envelope(1, 9, true), "applied",
       R"({"session_id":1,"op_id":9,"applied_now":true})"},
      {viewer_evicted_envelope(4), "viewer_evicted", R"({"session_id":4})"},
      {displaced_event_envelope(4, "them"), "displaced", R"({"session_id":4,"by":"them"})"},
      {endpoint_injected_envelope("ep", false), "endpoint-injected",
       R"({"endpoint":"ep","delivered":false})"},
      {subscribed_reply_envelope(4, SubscribeBusyControlled{"x"}), "subscribed",
       R"({"session_id":4,"role":"busy_controlled","by":"x"})"},
      {net_dialed_envelope(1, "ab", std::nullopt, true, json::Value()), "net-dialed",
       R"({"conn_id":1,"remote_id_hex":"ab","applied_now":true,"remote_addr":null})"},
      {net_stream_data_envelope(3, 0, {}), "net-stream-data",
       R"({"stream_id":3,"seq":0,"data_b64":""})"},
      {net_stream_eof_envelope(3, 5), "net-stream-eof", R"({"stream_id":3,"next_seq":5})"},
      {net_presence_event_envelope({7, "disconnected", 2, "ab"}), "net-presence-event",
       R"({"seq":7,"kind":"disconnected","conn_id":2,"remote_id_hex":"ab"})"},
      {record_envelope(ExitEvent{1, static_cast<int32_t>(0xFFFFFFFFu)}), "exit",
       R"({"session_id":1,"code":-1})"},
      {record_envelope(pair_join_failure_reply({PairJoinFailure::Kind::WrongCode, "", 5})),
       "pair-joined",
       R"j({"ok":false,"class":"wrong-code","detail":"pairing confirmation failed (wrong code?)"})j"},
  };
  // Iterates by reference, so no envelope is copied, and uses EXPECT checks so that one wrong
  // builder does not hide the rows after it.
  for (const auto& c : cases) {
    // Compared with a literal and not with kProtocolVersion, so raising the protocol number makes
    // this test fail until the change is confirmed here.
    EXPECT_EQ(c.envelope.protocol_version, 1u);
    EXPECT_EQ(c.envelope.kind, c.kind);
    // Compares serialised text, so the order of the payload's keys is checked together with the
    // values; the kind is printed to identify the row.
    EXPECT_EQ(json::to_text(c.envelope.payload), c.payload) << c.kind;
  }
}

// Pins, for the six failure kinds listed, the class string a client can branch on and the sentence
// it can show. Both go through the same reply builder and writer that a real reply uses, so a
// change in any of those steps appears as one mismatch in the written JSON.
TEST(Catalogue, PairJoinFailureClassesAndTexts) {
  using K = PairJoinFailure::Kind;
  struct FailureCase {
    // Built from a kind, a text and an optional delay. Rows that stop after the text leave the
    // delay at its default, which for RateLimited selects a different sentence.
    PairJoinFailure failure;
    const char* written;
  };
  // The text is used differently by kind: NoSeedHolder appends it after a colon, UnknownSubnet
  // puts it in quotes, and Other uses it as the whole detail. RateLimited has two rows because the
  // delay changes two things: with 30, retry_after_secs is written and the detail says "retry in
  // 30s"; without one, the key is missing and the detail says the responder is busy. The class is
  // "rate-limited" in both, so a client cannot count on a delay being there.
  const FailureCase cases[] = {
      {{K::NoSeedHolder, "meet timed out"},
       R"({"ok":false,"class":"no-seed-holder","detail":"no seed-holder found: meet timed out"})"},
      {{K::WrongCode, ""},
       R"j({"ok":false,"class":"wrong-code","detail":"pairing confirmation failed (wrong code?)"})j"},
      {{K::RateLimited, "", 30},
       R"({"ok":false,"class":"rate-limited","retry_after_secs":30,"detail":"rate-limited — retry in 30s"})"},
      {{K::RateLimited, ""},
       R"({"ok":false,"class":"rate-limited","detail":"responder busy with another ceremony"})"},
      {{K::UnknownSubnet, "home"},
       R"({"ok":false,"class":"unknown-subnet","detail":"responder holds no subnet 'home'"})"},
      {{K::ClockSkew, ""},
       R"({"ok":false,"class":"clock-skew","detail":"TOTP step rejected — check this machine's clock"})"},
      {{K::Other, "bad side"}, R"({"ok":false,"class":"other","detail":"bad side"})"},
  };
  // No row label is added to a failure, but the class inside the printed JSON shows which kind
  // went wrong.
  for (const auto& c : cases)
    EXPECT_EQ(json::to_text(pair_join_failure_reply(c.failure)), c.written);
}

}  // namespace
}  // namespace qel::daemon
