// bench-deps: protocol-client hv-proto
// The message forms side by side with libprotobuf on the generated classes
// of the same messages: protobuf-JSON write and read of an
// ApplicableOperation with ten parameters and of a ClientLogEntry (ours
// against its JSON util), binary encode and decode of a
// SaveTextualAnswerRequest (ours against its binary codec). Prints the
// ratio ours/libprotobuf of each pair at the end.
#include <benchmark/benchmark.h>
#include <google/protobuf/util/json_util.h>

#include <cstdio>
#include <string>

#include "assignment/answer/v1/answer.pb.h"
#include "bench_support.hpp"
#include "event/log/v1/log.pb.h"
#include "lockdown/lifecycle/v1/lifecycle.pb.h"
#include "protocol_client/assignment_answer.hpp"
#include "protocol_client/event_log.hpp"
#include "protocol_client/forms.hpp"
#include "protocol_client/lockdown_lifecycle.hpp"

namespace {

namespace lc = protocol::lockdown::lifecycle::v1;
namespace lp = protocol::lockdown::parameter::v1;
namespace el = protocol::event::log::v1;
namespace aa = protocol::assignment::answer::v1;

// Three fixed sample messages are built in our own types, and each pair of benchmarks runs one
// operation on the same content through both libraries. to_pb carries a sample over to the
// generated class by way of our JSON, so the samples are written down once. Inputs for the read
// and decode pairs come from our writer or encoder, which gives both sides identical bytes. All
// preparation happens before the timed loop, and print_ratios pairs the results by the endings of
// the function names.
lc::ApplicableOperation make_operation() {
  lc::ApplicableOperation op;
  op.id = 1042;
  op.definition_id = 17;
  op.definition_name = "Registry Value Setter";
  op.organization_id = 88;
  op.name = "Disable task manager";
  op.description = "Sets DisableTaskMgr for the console user";
  op.is_enabled = true;
  op.require_administrator = true;
  // One value serves both fields; the second number is nanoseconds, so each timestamp has a
  // fraction of 123 ms to write and parse.
  op.created_at = op.updated_at = protocol::Timestamp{1714550400, 123000000};
  for (int i = 0; i < 10; ++i) {
    lp::Parameter p;
    p.order = i;
    // The kinds rotate, so ten parameters give three strings (0, 4, 8), three integers (1000,
    // 5000, 9000), two booleans and two arrays of three strings.
    switch (i % 4) {
      case 0: p.value = lp::ParameterValue::string_val("HKEY_CURRENT_USER\\Software\\Policies"); break;
      case 1: p.value = lp::ParameterValue::integer_val(i * 1000); break;
      case 2: p.value = lp::ParameterValue::boolean_val(true); break;
      default: p.value = lp::ParameterValue::string_array_val({"explorer.exe", "taskmgr.exe", "cmd.exe"}); break;
    }
    op.parameters.push_back(p);
  }
  op.operation_platform.push_back({1, 1042, 1, 2, 10, std::nullopt});
  return op;
}

el::ClientLogEntry make_entry() {
  el::ClientLogEntry e;
  e.session_id = "6f1c2e4a-9b7d-4c3e-8f21-0a5b7c9d1e3f";
  e.exam_id = 123456;
  e.student_id = 987654;
  e.exit_code = el::ExitCode::Clean;
  e.event = el::ClientEvent::LockdownWarning;
  // The inner quotes make the JSON writer escape and the reader unescape.
  e.message = "failed to stop process \"notepad.exe\" (access denied)";
  e.timestamp = protocol::Timestamp{1714550400, 5000000};
  e.os_version = "Windows 11 Pro 23H2";
  e.client_version = "3.14.2";
  e.display_settings = el::ClientLogEntry::DisplaySettings{1920, 1080, 1.25f, 24, 2};
  e.client_type = el::ClientType::Win;
  e.user_agent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";
  // Neither 59.91 nor 10.75 is treated alike by a float: 10.75 is exact in binary and 59.91 is
  // not, so the entry covers both cases of number text.
  e.location = el::ClientLogEntry::Location{"NO", "Oslo", "Oslo", 59.91f, 10.75f};
  e.index = 42;
  return e;
}

aa::SaveTextualAnswerRequest make_request() {
  aa::SaveTextualAnswerRequest r;
  r.exam_id = 123456;
  r.student_id = 987654;
  aa::TextualAnswer a;
  a.question_id = 77;
  a.version = 12;
  a.updated_at = protocol::Timestamp{1714550400, 0};
  // Four blocks with equal text differ just in their first field, 0 to 3, so most of the encoded
  // size is string data.
  for (int i = 0; i < 4; ++i)
    a.answer_blocks.push_back({i, aa::AnswerBlockType::Html,
                               "<p>The French Revolution began in 1789 and changed the political order of "
                               "Europe: the monarchy fell, and new ideas about rights spread.</p>",
                               20});
  r.answer = a;
  return r;
}

// Pb comes first because it must be named by the caller, while Ours is deduced from the argument.
template <class Pb, class Ours>
Pb to_pb(const Ours& m) {
  Pb pb;
  (void)google::protobuf::util::JsonStringToMessage(*protocol::to_json(m), &pb);
  return pb;
}

// ---- ApplicableOperation JSON ----
void BM_OperationJsonWrite_Ours(benchmark::State& st) {
  auto op = make_operation();
  std::string out;
  for (auto _ : st) {
    // Each iteration writes into an empty string, and clear() normally keeps the capacity, so
    // after the first rounds the loop measures writing more than allocation. The libprotobuf
    // partner reuses its string in the same way.
    out.clear();
    benchmark::DoNotOptimize(lc::write_applicable_operation_json(op, out));
  }
}
void BM_OperationJsonWrite_Libprotobuf(benchmark::State& st) {
  auto pb = to_pb<::lockdown::lifecycle::v1::ApplicableOperation>(make_operation());
  google::protobuf::util::JsonPrintOptions options;
  // By default libprotobuf leaves out fields without presence that hold their default value, such
  // as a zero; with this option it writes them too.
  options.always_print_primitive_fields = true;
  std::string out;
  for (auto _ : st) {
    out.clear();
    benchmark::DoNotOptimize(google::protobuf::util::MessageToJsonString(pb, &out, options));
  }
}
void BM_OperationJsonRead_Ours(benchmark::State& st) {
  std::string text = *protocol::to_json(make_operation());
  for (auto _ : st) benchmark::DoNotOptimize(lc::deserialize_applicable_operation_json(text));
}
void BM_OperationJsonRead_Libprotobuf(benchmark::State& st) {
  std::string text = *protocol::to_json(make_operation());
  for (auto _ : st) {
    ::lockdown::lifecycle::v1::ApplicableOperation pb;
    // The message is declared inside the loop, so its construction and destruction are timed along
    // with the parsing, and no storage is reused between rounds.
    benchmark::DoNotOptimize(google::protobuf::util::JsonStringToMessage(text, &pb));
  }
}

// ---- ClientLogEntry JSON ----
void BM_LogEntryJsonWrite_Ours(benchmark::State& st) {
  auto e = make_entry();
  // This function returns its text instead of filling a caller's string, so every round pays for a
  // new result.
  for (auto _ : st) benchmark::DoNotOptimize(el::serialize_client_log_entry(e));
}
void BM_LogEntryJsonWrite_Libprotobuf(benchmark::State& st) {
  auto pb = to_pb<::event::log::v1::ClientLogEntry>(make_entry());
  google::protobuf::util::JsonPrintOptions options;
  options.always_print_primitive_fields = true;
  for (auto _ : st) {
    // A fresh string per round, unlike in the operation benchmark, to match our side, which
    // returns a new one each time.
    std::string out;
    benchmark::DoNotOptimize(google::protobuf::util::MessageToJsonString(pb, &out, options));
    benchmark::DoNotOptimize(out);
  }
}
void BM_LogEntryJsonRead_Ours(benchmark::State& st) {
  // The text is made once by our serializer; the libprotobuf reader below starts from the same
  // call on the same entry.
  std::string text = *el::serialize_client_log_entry(make_entry());
  for (auto _ : st) benchmark::DoNotOptimize(el::deserialize_client_log_entry(text));
}
void BM_LogEntryJsonRead_Libprotobuf(benchmark::State& st) {
  std::string text = *el::serialize_client_log_entry(make_entry());
  for (auto _ : st) {
    ::event::log::v1::ClientLogEntry pb;
    benchmark::DoNotOptimize(google::protobuf::util::JsonStringToMessage(text, &pb));
  }
}

// ---- SaveTextualAnswerRequest binary ----
void BM_AnswerEncode_Ours(benchmark::State& st) {
  auto r = make_request();
  std::string out;
  for (auto _ : st) {
    out.clear();
    aa::encode_save_textual_answer_request(r, out);
    // Passing the buffer's address keeps the compiler from dropping the writes as unused.
    benchmark::DoNotOptimize(out.data());
  }
}
void BM_AnswerEncode_Libprotobuf(benchmark::State& st) {
  // Even for the binary pair the generated message is filled through JSON, so this setup depends
  // on the JSON form of the request as well.
  auto pb = to_pb<::assignment::answer::v1::SaveTextualAnswerRequest>(make_request());
  std::string out;
  for (auto _ : st) {
    out.clear();
    pb.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
}
void BM_AnswerDecode_Ours(benchmark::State& st) {
  // Our encoder produces the input for both decoders, so a change in the bytes it writes shifts
  // both figures.
  std::string bytes = protocol::encode_to_string(make_request());
  for (auto _ : st) benchmark::DoNotOptimize(protocol::decode<aa::SaveTextualAnswerRequest>(bytes));
}
void BM_AnswerDecode_Libprotobuf(benchmark::State& st) {
  std::string bytes = protocol::encode_to_string(make_request());
  for (auto _ : st) {
    ::assignment::answer::v1::SaveTextualAnswerRequest pb;
    benchmark::DoNotOptimize(pb.ParseFromString(bytes));
  }
}

// The function names are also the keys for pairing: a new pair needs the same stem with the
// endings _Ours and _Libprotobuf.
BENCHMARK(BM_OperationJsonWrite_Ours);
BENCHMARK(BM_OperationJsonWrite_Libprotobuf);
BENCHMARK(BM_OperationJsonRead_Ours);
BENCHMARK(BM_OperationJsonRead_Libprotobuf);
BENCHMARK(BM_LogEntryJsonWrite_Ours);
BENCHMARK(BM_LogEntryJsonWrite_Libprotobuf);
BENCHMARK(BM_LogEntryJsonRead_Ours);
BENCHMARK(BM_LogEntryJsonRead_Libprotobuf);
BENCHMARK(BM_AnswerEncode_Ours);
BENCHMARK(BM_AnswerEncode_Libprotobuf);
BENCHMARK(BM_AnswerDecode_Ours);
BENCHMARK(BM_AnswerDecode_Libprotobuf);

void print_ratios(const bench_support::FigureReporter& runs) {
  std::printf("\nratio ours/libprotobuf (CPU time; below 1 is faster):\n");
  for (const auto& [name, ours] : runs.times()) {
    // For BM_OperationJsonWrite_Ours the ending is found at 21, so the partner is
    // BM_OperationJsonWrite_Libprotobuf and the printed label, without the leading BM_, is the 18
    // characters of OperationJsonWrite.
    auto at = name.rfind("_Ours");
    if (at == std::string::npos) continue;
    // Anything after _Ours, such as an argument suffix, is cut off when the partner's name is
    // formed, so a pair registered with arguments would not be matched. Without a ratio for the
    // pair nothing is printed.
    if (auto ratio = runs.ratio(name, name.substr(0, at) + "_Libprotobuf"))
      std::printf("  %-24s %6.2f\n", name.substr(3, at - 3).c_str(), *ratio);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return bench_support::run_benchmarks(argc, argv, bench_support::Clock::Cpu, print_ratios);
}
