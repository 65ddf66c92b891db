// The registry handlers and the value restorer on the simulated machine:
// the checks' answers and failures, the deleters, and setters whose undo
// puts back exactly what was there.
#include "handler_fixture.hpp"
#include "handlers/restorer_definitions.hpp"
#include "platform/reg_data.hpp"
#include "platform/sim/registry_admin.hpp"
#include "platform/sim/sessions_admin.hpp"

namespace lockdown_core::testing {
namespace {

namespace admin = platform::sim::admin;
namespace rd = platform::reg_data;

// The same key in two spellings. The handlers take the root name and the sub-key as separate
// parameters, while the admin helpers want one path with the short root in front, so a change to
// one constant needs the same change to the other.
constexpr const char* kKey = "SOFTWARE\\Exam";
constexpr const char* kAdminKey = "HKLM\\SOFTWARE\\Exam";

class RegistryHandlersTest : public HandlerTest {
 protected:
  void SetUp() override {
    // Stored as the largest 32-bit number so that the integer verifier can be asked for -1: as a
    // DWORD, -1 has the bits 0xFFFFFFFF and matches, while 7 does not.
    ASSERT_TRUE(admin::set_value(tm.machine(), kAdminKey, "Number", platform::kRegDword, rd::dword(0xFFFFFFFFu)));
    ASSERT_TRUE(admin::set_value(tm.machine(), kAdminKey, "Text", platform::kRegSz, rd::sz("Exam Mode")));
    ASSERT_TRUE(admin::create_key(tm.machine(), "HKLM\\SOFTWARE\\Exam\\Locked"));
    // Only the query right is denied and the key itself exists. Opening it therefore fails with
    // access denied instead of not found, which the unreadable cases below depend on.
    ASSERT_TRUE(admin::deny_access(tm.machine(), "HKLM\\SOFTWARE\\Exam\\Locked", platform::kKeyQueryValue));
  }
  // Two layers come back from the lookup. The call's own result is unwrapped here, so the optional
  // that remains speaks only of whether the value exists.
  std::optional<admin::RegistryEntry> value(const std::string& path, const std::string& name) {
    return admin::get_value(tm.machine(), path, name).value();
  }
};

struct CheckCase {
  const char* label;
  std::int64_t definition;
  std::vector<ParamValue> values;
  std::string error;  // empty: the run succeeds and sends Started
};

// Each row runs one handler against the machine from SetUp and compares the error text. The
// deleter rows name things that are missing, so no row changes what a later row sees.
TEST_F(RegistryHandlersTest, ChecksAndDeletersAnswerAsTheMachineIs) {
  using S = std::string;
  // The handlers accept the long root name. The short one is a failure case of its own further
  // down, although the admin paths use it.
  const std::string lm = "HKEY_LOCAL_MACHINE";
  // The values are positional: root, sub-key, then the value name where the definition has one,
  // and last the expectation flag for the checks. A value of the wrong type counts as missing for
  // the existence checks: Text is present, yet definition 8 with false succeeds. The value
  // verifiers instead fail on it, even when the flag is false, because there is nothing to
  // compare.
  const std::vector<CheckCase> cases = {
      {"integer exists", 8, {lm, S(kKey), S("Number"), true}, ""},
      {"a text is no integer", 8, {lm, S(kKey), S("Text"), false}, ""},
      {"integer missing", 8, {lm, S(kKey), S("Nope"), true}, "Operation failed: Value not found"},
      {"integer unexpected", 8, {lm, S(kKey), S("Number"), false}, "Operation failed: Value found, but not expected"},
      {"unreadable is no answer",
       8,
       {lm, S("SOFTWARE\\Exam\\Locked"), S("Number"), false},
       "Operation failed: failed to open registry key with name `SOFTWARE\\Exam\\Locked`"},
      {"string exists", 11, {lm, S(kKey), S("Text"), true}, ""},
      {"an integer is no string", 11, {lm, S(kKey), S("Number"), true}, "Operation failed: Value not found"},
      // The value verifiers read value and expected at orders 4 and 5.
      {"-1 is 0xFFFFFFFF", 10, {lm, S(kKey), S("Number"), -1, true}, ""},
      {"integer differs", 10, {lm, S(kKey), S("Number"), 7, true}, "Operation failed: Value does not match"},
      {"integer read fails", 10, {lm, S(kKey), S("Text"), 7, false}, "Operation failed: failed to get registry value"},
      {"letter case differs", 13, {lm, S(kKey), S("Text"), S("exam mode"), false}, ""},
      {"text equal", 13, {lm, S(kKey), S("Text"), S("Exam Mode"), true}, ""},
      {"text missing", 13, {lm, S(kKey), S("Nope"), S("x"), true}, "Operation failed: failed to get registry value"},
      {"key absent as expected", 15, {lm, S("SOFTWARE\\Nope"), false}, ""},
      {"key present", 15, {lm, S(kKey), false}, "Operation failed: Sub key existence does not match expectation."},
      {"key unreadable",
       15,
       {lm, S("SOFTWARE\\Exam\\Locked"), true},
       "Windows error: Failed to open registry key: Access is denied. (0x80070005)"},
      {"short root name",
       15,
       {S("HKLM"), S(kKey), true},
       "Windows error: Conversion error: 'HKLM' is not a valid HKEY."},
      {"value deleter, missing", 16, {lm, S(kKey), S("Nope")}, "Operation failed: failed to delete registry value"},
      {"sub-key deleter, missing", 14, {lm, S("SOFTWARE\\Nope")}, "Operation failed: failed to delete subkey"},
  };
  for (const auto& c : cases) {
    auto h = handler(c.definition);
    // The recorder keeps its notices across rows, so the count is taken before the run and the
    // test looks at the difference: one more after a success, none after a failure.
    auto started = notices.count<OperationStatus::Started>();
    EXPECT_EQ(error_text(run(*h, op(c.definition, c.values))), c.error) << c.label;
    EXPECT_EQ(notices.count<OperationStatus::Started>(), started + (c.error.empty() ? 1 : 0)) << c.label;
  }
  // A bad root name is refused before the registry is touched.
  ASSERT_TRUE(tm->clear_journal());
  (void)run(*handler(8), op(8, {S("HKLM"), S(kKey), S("Number"), true}));
  // The journal was cleared just before this single run, so an entry here could only come from the
  // handler having gone on past the bad root name.
  EXPECT_TRUE(tm.calls("registry").empty());
}

// The value goes first and its key second. In the other order the key would take Text with it, and
// the value deleter would have nothing left to delete.
TEST_F(RegistryHandlersTest, DeletersRemoveWhatTheyName) {
  ASSERT_TRUE(run(*handler(16), op(16, {std::string("HKEY_LOCAL_MACHINE"), std::string(kKey), std::string("Text")})));
  EXPECT_FALSE(value(kAdminKey, "Text"));
  ASSERT_TRUE(run(*handler(14), op(14, {std::string("HKEY_LOCAL_MACHINE"), std::string(kKey)})));
  EXPECT_FALSE(*admin::key_exists(tm.machine(), kAdminKey));
}

// What a setter meets, and what its undo must leave.
struct RestoreCase {
  // The label is streamed into the assertions, since the rows share one loop and a failure would
  // otherwise not say which row it belongs to.
  const char* label;
  std::int64_t definition;
  std::string sub_key;
  std::optional<admin::RegistryEntry> before;  // none: the value does not exist
  ParamValue written;
};

// Each row follows the order real use needs: build the undo while the old value is still there,
// run the setter, then run the undo. An undo built after the setter would record the new value as
// the old one.
TEST_F(RegistryHandlersTest, TheUndoOfASetterRestoresTheValueExactly) {
  const std::vector<RestoreCase> cases = {
      {"expandable text", 12, "SOFTWARE\\Exam",
       admin::RegistryEntry{"V", platform::kRegExpandSz, rd::sz("%WINDIR%\\x")}, std::string("svchost.exe")},
      {"quad word", 9, "SOFTWARE\\Exam", admin::RegistryEntry{"V", platform::kRegQword, rd::qword(5)}, 1},
      {"text under the integer setter", 9, "SOFTWARE\\Exam", admin::RegistryEntry{"V", platform::kRegSz, rd::sz("1")},
       0},
      {"missing value", 9, "SOFTWARE\\Exam", std::nullopt, 1},
      {"missing keys", 12, "SOFTWARE\\Exam\\New\\Deeper", std::nullopt, std::string("x")},
  };
  // The counter serves both as operation id and as part of the value name. The first row gets 41,
  // writes V41 and expects an undo with id -41, so rows that share a key do not meet each other's
  // values.
  std::int64_t id = 40;
  for (const auto& c : cases) {
    const std::string path = "HKLM\\" + c.sub_key;
    const std::string name = "V" + std::to_string(++id);
    // Just the type and data of the entry are used; the name V inside it gives way to the numbered
    // one. Rows without an entry start with the value absent, and the last row starts without its
    // keys as well.
    if (c.before) {
      ASSERT_TRUE(admin::set_value(tm.machine(), path, name, c.before->type, c.before->data));
    }
    auto setter = handler(c.definition);
    auto operation = op(c.definition, {std::string("HKEY_LOCAL_MACHINE"), c.sub_key, name, c.written}, id);
    auto undo = rollback(*setter, operation);
    // The outer test is for an error while building the undo, the inner one for a handler that
    // found nothing to undo. Both must pass before the undo is dereferenced.
    ASSERT_TRUE(undo && *undo) << c.label << ": " << error_text(undo);
    EXPECT_EQ((*undo)->id, -id) << c.label;
    EXPECT_EQ((*undo)->definition_id, handlers::kRegistryValueRestorerId) << c.label;
    ASSERT_TRUE(run(*setter, operation)) << c.label;
    // Proves that the setter wrote something. Without this, the rows that expect the value to be
    // absent at the end would pass even if the setter had done nothing.
    EXPECT_TRUE(value(path, name)) << c.label;
    auto restorer = make_handler(HandlerKind::RegistryValueRestorer,
                                 handlers::restorer_definition(HandlerKind::RegistryValueRestorer));
    ASSERT_TRUE(run(*restorer, **undo)) << c.label;
    auto after = value(path, name);
    // Presence is compared before content, as one side may be empty. For a missing value the
    // correct end state is no value at all, not an empty or zero one.
    ASSERT_EQ(after.has_value(), c.before.has_value()) << c.label;
    if (after && c.before) {
      // The type is checked beside the data because a setter may replace a value of another type.
      // The text "1" under the integer setter has to come back as REG_SZ.
      EXPECT_EQ(after->type, c.before->type) << c.label;
      EXPECT_EQ(after->data, c.before->data) << c.label;
    }
    // Run twice (a stop, then the start-up rollback after a crash): the same.
    ASSERT_TRUE(run(*restorer, **undo)) << c.label;
  }
  // The keys the last setter created went with the value; the key it found stays.
  EXPECT_FALSE(*admin::key_exists(tm.machine(), "HKLM\\SOFTWARE\\Exam\\New"));
  EXPECT_TRUE(*admin::key_exists(tm.machine(), kAdminKey));
}

// The setter has to create both Made and Here. Other is then added to Made from outside, so the
// undo may remove Here, which is empty again, but must stop at Made or it would destroy a value it
// never wrote.
TEST_F(RegistryHandlersTest, CreatedKeysThatGainedContentStay) {
  auto setter = handler(9);
  auto operation = op(9, {std::string("HKEY_LOCAL_MACHINE"), std::string("SOFTWARE\\Made\\Here"), std::string("V"), 1});
  // Built while neither key exists, which is how the undo can know that both were created by the
  // setter.
  auto undo = rollback(*setter, operation);
  ASSERT_TRUE(undo && *undo);
  ASSERT_TRUE(run(*setter, operation));
  ASSERT_TRUE(admin::set_value(tm.machine(), "HKLM\\SOFTWARE\\Made", "Other", platform::kRegDword, rd::dword(2)));
  auto restorer = make_handler(HandlerKind::RegistryValueRestorer,
                               handlers::restorer_definition(HandlerKind::RegistryValueRestorer));
  ASSERT_TRUE(run(*restorer, **undo));
  EXPECT_FALSE(*admin::key_exists(tm.machine(), "HKLM\\SOFTWARE\\Made\\Here"));
  EXPECT_TRUE(value("HKLM\\SOFTWARE\\Made", "Other"));
}

// A stop killed after its undo removed the value and the deepest new key:
// the undo run again from the recovery log still removes the keys above.
TEST_F(RegistryHandlersTest, AnUndoCutShortBetweenItsKeysFinishesWhenRunAgain) {
  auto setter = handler(9);
  auto operation = op(9, {std::string("HKEY_LOCAL_MACHINE"), std::string("SOFTWARE\\Cut\\Short"), std::string("V"), 1});
  auto undo = rollback(*setter, operation);
  ASSERT_TRUE(undo && *undo);
  ASSERT_TRUE(run(*setter, operation));
  // Stands in for the first half of the undo: Short goes together with its value V, and Cut is
  // left behind empty. The restorer must then cope with a missing value and a missing key and
  // still climb to Cut.
  ASSERT_TRUE(admin::delete_key(tm.machine(), "HKLM\\SOFTWARE\\Cut\\Short"));
  auto restorer = make_handler(HandlerKind::RegistryValueRestorer,
                               handlers::restorer_definition(HandlerKind::RegistryValueRestorer));
  ASSERT_TRUE(run(*restorer, **undo));
  EXPECT_FALSE(*admin::key_exists(tm.machine(), "HKLM\\SOFTWARE\\Cut"));
  // SOFTWARE was there before the setter and still holds Exam, so the climb has to end below it.
  EXPECT_TRUE(*admin::key_exists(tm.machine(), "HKLM\\SOFTWARE"));
}

// Setters under one new key, each undo built after the earlier setters ran
// (so only the first saw the key missing), undone in any order: the key
// goes with the last undo, and a key that was there before stays.
TEST_F(RegistryHandlersTest, ANewKeyGoesWithTheLastUndoUnderIt) {
  struct Case {
    const char* label;
    std::vector<std::string> sub_keys;  // one setter each, in run order
    // Positions in sub_keys, which are also positions in undos. The list must name each position
    // once, or an undo would be left out and the key would stay.
    std::vector<std::size_t> undo_order;
  } cases[] = {
      {"first undo first", {"SOFTWARE\\New1", "SOFTWARE\\New1", "SOFTWARE\\New1"}, {0, 1, 2}},
      {"first undo last", {"SOFTWARE\\New2", "SOFTWARE\\New2", "SOFTWARE\\New2"}, {2, 1, 0}},
      {"first undo between", {"SOFTWARE\\New3", "SOFTWARE\\New3", "SOFTWARE\\New3"}, {1, 0, 2}},
      {"a deeper key, other case", {"SOFTWARE\\New4", "software\\NEW4\\Deeper"}, {0, 1}},
  };
  auto restorer = make_handler(HandlerKind::RegistryValueRestorer,
                               handlers::restorer_definition(HandlerKind::RegistryValueRestorer));
  // Every setter gets its own id and so its own value name. Under a shared name the setters would
  // overwrite one value, and the key would be empty after the first undo.
  std::int64_t id = 60;
  for (const auto& c : cases) {
    std::vector<ApplicableOperation> undos;
    for (const auto& sub_key : c.sub_keys) {
      auto setter = handler(9);
      ++id;
      auto operation = op(9, {std::string("HKEY_LOCAL_MACHINE"), sub_key, "V" + std::to_string(id), 1}, id);
      auto undo = rollback(*setter, operation);
      ASSERT_TRUE(undo && *undo) << c.label;
      // Run before the next round builds its undo, so the second and later undos see a key that
      // already exists.
      ASSERT_TRUE(run(*setter, operation)) << c.label;
      undos.push_back(**undo);
    }
    // In the last row this is New4, the parent of Deeper. Its own value goes with the first undo,
    // and the key then stands only because Deeper is still under it.
    const std::string key = "HKLM\\" + c.sub_keys.front();
    for (std::size_t i = 0; i < c.undo_order.size(); ++i) {
      // With the order 0, 1, 2 the undo that saw the key missing runs first, while two other
      // values remain, so the key must survive it. The last undo saw the key present and must
      // remove it all the same.
      EXPECT_TRUE(*admin::key_exists(tm.machine(), key)) << c.label << ", before undo " << i;
      ASSERT_TRUE(run(*restorer, undos[c.undo_order[i]])) << c.label;
    }
    EXPECT_FALSE(*admin::key_exists(tm.machine(), key)) << c.label;
  }
  // A key that was there before the setters, empty once their values went.
  ASSERT_TRUE(admin::create_key(tm.machine(), "HKLM\\SOFTWARE\\Empty"));
  std::vector<ApplicableOperation> undos;
  for (const char* sub_key : {"SOFTWARE\\Empty", "SOFTWARE\\Empty\\Below"}) {
    auto setter = handler(9);
    auto operation = op(9, {std::string("HKEY_LOCAL_MACHINE"), std::string(sub_key), std::string("V"), 1}, ++id);
    // Unwraps the result and then the optional, and does so before the setter runs, for the same
    // reason as above.
    undos.push_back(*rollback(*setter, operation).value());
    ASSERT_TRUE(run(*setter, operation));
  }
  // Run in setter order, so the undo for Empty comes while Below still exists, and the one for
  // Below then leaves Empty with no content. Being empty is not enough for removal: Empty was
  // there before the first setter.
  for (const auto& undo : undos) ASSERT_TRUE(run(*restorer, undo));
  EXPECT_TRUE(*admin::key_exists(tm.machine(), "HKLM\\SOFTWARE\\Empty"));
  EXPECT_FALSE(*admin::key_exists(tm.machine(), "HKLM\\SOFTWARE\\Empty\\Below"));
}

TEST_F(RegistryHandlersTest, AnUndoThatCannotReadTheOldValueFails) {
  // Number exists but can no longer be read. The rollback must report that, because an undo that
  // took it for missing would later delete the value.
  ASSERT_TRUE(admin::deny_access(tm.machine(), kAdminKey, platform::kKeyQueryValue));
  auto undo =
      rollback(*handler(9), op(9, {std::string("HKEY_LOCAL_MACHINE"), std::string(kKey), std::string("Number"), 1}));
  EXPECT_EQ(error_text(undo), "Windows error: Failed to open registry key: Access is denied. (0x80070005)");
  // A per-user root without a user hive is that failure.
  ASSERT_TRUE(admin::remove_all_sessions(tm.machine()));
  // HKEY_CURRENT_USER is reached through a user's token, and with the sessions gone there is none
  // to acquire. The failure comes before the key or value matters, so neither needs to exist.
  undo = rollback(*handler(12), op(12, {std::string("HKEY_CURRENT_USER"), std::string("Software\\X"), std::string("V"),
                                        std::string("x")}));
  EXPECT_EQ(error_text(undo), "Windows error: user token operation failed: failed to acquire user token");
}

TEST_F(RegistryHandlersTest, ASetterWhoseNoticeFailsStillChangedTheMachine) {
  // The pipe works here but the answer is a refusal. Further down deliver is set to false, and the
  // failure becomes an IpcError instead of an internal error.
  notices.answer = lockdown_ipc::IpcResponse::Error("busy");
  auto ran = run(*handler(9), op(9, {std::string("HKEY_LOCAL_MACHINE"), std::string(kKey), std::string("Fresh"), 3}));
  ASSERT_FALSE(ran);
  EXPECT_EQ(error_text(ran), "Internal error: busy");
  // The mark separates a run that failed after changing the machine from one that changed nothing,
  // which the error text alone does not show.
  EXPECT_TRUE(ran.error().contains<MachineChanged>());
  EXPECT_TRUE(cap->contains("notifier failed"));
  EXPECT_TRUE(value(kAdminKey, "Fresh"));
  notices.deliver = false;
  ran = run(*handler(12),
            op(12, {std::string("HKEY_LOCAL_MACHINE"), std::string(kKey), std::string("T"), std::string("x")}));
  EXPECT_TRUE(ran.error()->is<LockdownCoreError::IpcError>());
  EXPECT_TRUE(ran.error().contains<MachineChanged>());
  // A check whose notice fails changed nothing.
  ran = run(*handler(15), op(15, {std::string("HKEY_LOCAL_MACHINE"), std::string(kKey), true}));
  // The key exists, so the check itself passes and the undelivered notice is what fails. The mark
  // must be absent because a check writes nothing.
  EXPECT_FALSE(ran.error().contains<MachineChanged>());
}

}  // namespace
}  // namespace lockdown_core::testing
