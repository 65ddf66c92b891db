// Code-signature verification on the simulated machine's trust store.
#include "lockdown_windows/process/signing.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <openssl/evp.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <set>

#include "lockdown_windows/process/info.hpp"
#include "lockdown_windows/settings.hpp"
#include "logging/capture.hpp"
#include "platform/host_process_ids.hpp"
#include "platform/sim/processes_admin.hpp"
#include "platform/sim/test_machine.hpp"
#include "platform/sim/trust_admin.hpp"
#include "platform/utf16.hpp"

namespace {

using namespace lockdown_windows::process::signing;
using lockdown_windows::WindowsError;
namespace admin = platform::sim::admin;
using platform::Hresult;

// Checks signature verification of files and running processes against a simulated trust store. A
// test writes a program, ties signature records to its content hash, directly or through a
// catalog, and then compares the outcome of `validate_file`. That outcome takes three forms: a
// validated process with its signer certificates, a verdict such as Invalid or Inaccessible, or an
// error when the check itself could not be carried out. The captured log shows which branch led
// there, since different branches can end in the same verdict.
constexpr const char* kCatalogA = "C:\\Windows\\System32\\CatRoot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}\\a.cat";
constexpr const char* kCatalogB = "C:\\Windows\\System32\\CatRoot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}\\b.cat";

class SigningTest : public ::testing::Test {
 protected:
  platform::sim::TestMachine tm;
  logging::LogCapture cap;
  // Runs after each test, so the paths that fail halfway are checked for leaked handles as well as
  // those that succeed.
  void TearDown() override { EXPECT_EQ(tm->open_handles(), 0u) << "a handle was left open"; }

  // A program file with its own content; its hash.
  std::string program(const std::u16string& path) {
    // The path is part of the content, so programs at different paths get different hashes.
    // Signatures are tied to the hash, and files with equal content would share them.
    EXPECT_TRUE(admin::write_file(tm.machine(), path, "MZ test program " + platform::from_utf16_lossy(path)));
    return *admin::file_sha256(tm.machine(), path);
  }
  // Sets the whole list for this hash, so a second call replaces the first. The first record acts
  // as the primary signature and the rest as secondary ones.
  void sign(const std::string& sha, std::vector<admin::SignatureRecord> signatures) {
    ASSERT_TRUE(admin::set_file_signatures(tm.machine(), sha, signatures));
  }
  // Gives the catalog its own signature and then lists the hash as a member, so the file is
  // covered without any signature of its own.
  void catalog(const char* file, const std::string& sha, admin::SignatureRecord signature) {
    ASSERT_TRUE(admin::set_catalog_signatures(tm.machine(), file, {signature}));
    ASSERT_TRUE(admin::add_catalog_member(tm.machine(), file, sha));
  }
  // `result` is the outcome of verifying this signature. `strong` is a different outcome while the
  // strong-signature policy is on, and without it both policies give `result`.
  static admin::SignatureRecord by(const std::string& signer, Hresult result = 0,
                                   std::optional<Hresult> strong = std::nullopt) {
    return {result, strong, {signer}};
  }
  // Computes the expected thumbprints from the certificate bytes with OpenSSL, independently of
  // the code under test. A set is used because the order of the chain does not matter to the
  // comparisons.
  std::set<std::string> thumbprints_of(const std::string& signer) {
    std::set<std::string> out;
    auto chain = admin::signer_chain(tm.machine(), signer);
    // An empty chain would give an empty set, which could match an empty result and hide a
    // mistyped signer name.
    EXPECT_TRUE(chain && !chain->empty()) << signer;
    for (const auto& bytes : chain.value_or(std::vector<std::vector<std::byte>>{})) {
      unsigned char digest[32];
      unsigned int size = 0;
      EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
      std::string hex;
      // Two digits per byte keep leading zeros: 0x0A becomes "0A", so 32 bytes give 64 characters.
      for (auto b : digest) hex += fmt::format("{:02X}", b);
      out.insert(hex);
    }
    return out;
  }
  static std::set<std::string> thumbprints(const CheckResult& r) {
    // `value()` throws on an error and `std::get` throws on a verdict, so a check that did not
    // validate fails the test here and does not pass as an empty set.
    auto v = r.value();
    auto t = std::get<ValidatedProcess>(v).signer_certificates.thumbprints();
    return {t.begin(), t.end()};
  }
  static bool is_verdict(const CheckResult& r, SignatureVerdict expected) {
    // The order matters: the result must hold a value before it is dereferenced, and hold a
    // verdict before that is read.
    return r && std::holds_alternative<SignatureVerdict>(*r) && std::get<SignatureVerdict>(*r) == expected;
  }
};

TEST_F(SigningTest, EmbeddedCatalogAndUnsignedFiles) {
  auto explorer = validate_file(u"C:\\Windows\\explorer.exe");
  EXPECT_EQ(thumbprints(explorer), thumbprints_of("windows"));  // leaf, intermediate and root
  auto svchost = validate_file(u"C:\\Windows\\System32\\svchost.exe");  // catalog only
  EXPECT_EQ(thumbprints(svchost), thumbprints_of("windows"));
  EXPECT_TRUE(cap->contains("check if the executable is signed using a catalog signature"));

  auto unsigned_file = validate_file(u"C:\\Program Files\\Common Files\\Tools\\helper.exe");
  ASSERT_TRUE(unsigned_file && std::holds_alternative<ValidatedProcess>(*unsigned_file));
  // A file without any signature still comes back as a ValidatedProcess, with no signers. Callers
  // have to look at the certificates and not just at the kind of result.
  EXPECT_TRUE(std::get<ValidatedProcess>(*unsigned_file).signer_certificates.empty());
}

TEST_F(SigningTest, CatalogTroubleDoesNotUndoAnEmbeddedSignature) {
  auto sha = program(u"C:\\Apps\\tool.exe");
  sign(sha, {by("Vendor")});
  catalog(kCatalogA, sha, by("windows", platform::kTrustESubjectNotTrusted));
  // Only Vendor's chain is expected, so the rejected catalog signer adds nothing to the set.
  EXPECT_EQ(thumbprints(validate_file(u"C:\\Apps\\tool.exe")), thumbprints_of("Vendor"));
  EXPECT_TRUE(cap->contains("catalog signature was invalid"));

  // Here the catalog step breaks before there is a signature to judge. The embedded signature
  // still carries the result, with a different log line.
  tm.fail_next("trust", "CryptCATAdminCalcHashFromFileHandle", platform::kErrorAccessDenied);
  EXPECT_EQ(thumbprints(validate_file(u"C:\\Apps\\tool.exe")), thumbprints_of("Vendor"));
  EXPECT_TRUE(cap->contains("catalog verification returned unknown error"));
}

TEST_F(SigningTest, WithoutAnEmbeddedSignatureTheCatalogDecides) {
  auto sha = program(u"C:\\Apps\\listed.exe");
  catalog(kCatalogA, sha, by("windows", platform::kCertEChaining));
  // With no embedded signature to fall back on, the same kind of catalog failure becomes the
  // verdict for the file.
  EXPECT_TRUE(is_verdict(validate_file(u"C:\\Apps\\listed.exe"), SignatureVerdict::Invalid(u"C:\\Apps\\listed.exe")));

  tm.fail_next("trust", "CryptCATAdminCalcHashFromFileHandle", platform::kErrorAccessDenied);
  auto error = validate_file(u"C:\\Apps\\listed.exe");
  ASSERT_FALSE(error);
  // Failing to compute the hash is an error and not a verdict, because nothing was judged. The
  // code in the text is the Win32 error 5 in HRESULT form: 0x80070000 plus 5 gives 0x80070005.
  EXPECT_EQ(error.error(), WindowsError::CodeSignVerificationFailed(
                               "failed to verify the catalog signature: Failed to verify code sign: 0x80070005"));
  EXPECT_TRUE(cap->contains("failed to calculate file hash"));
}

TEST_F(SigningTest, AFileInTwoCatalogsHasBothCatalogsSigners) {
  auto sha = program(u"C:\\Apps\\both.exe");
  catalog(kCatalogA, sha, by("windows"));
  catalog(kCatalogB, sha, by("Partner"));
  auto both = thumbprints_of("windows");
  // `merge` adds the certificates that are not yet in the set, so one shared by both chains would
  // count once.
  both.merge(thumbprints_of("Partner"));
  EXPECT_EQ(thumbprints(validate_file(u"C:\\Apps\\both.exe")), both);
  EXPECT_EQ(cap->find("catalog found: " + std::string(kCatalogA)).size(), 1u);

  // The first catalog that fails decides.
  ASSERT_TRUE(
      admin::set_catalog_signatures(tm.machine(), kCatalogB, {by("Partner", platform::kTrustESubjectNotTrusted)}));
  // Catalog A still verifies, yet the failure of B makes the whole file Invalid. One good catalog
  // is not enough.
  EXPECT_TRUE(is_verdict(validate_file(u"C:\\Apps\\both.exe"), SignatureVerdict::Invalid(u"C:\\Apps\\both.exe")));
}

TEST_F(SigningTest, ExpiredTimestampsStillVerify) {
  for (Hresult code : {platform::kTrustETimeStamp, platform::kCertEExpired}) {
    // The result code is put in the file name so that the two files differ in path, content and
    // hash, and keep separate signatures.
    auto sha = program(u"C:\\Apps\\old" + platform::to_utf16(std::to_string(code)) + u".exe");
    sign(sha, {by("Vendor", code)});
  }
  for (Hresult code : {platform::kTrustETimeStamp, platform::kCertEExpired})
    EXPECT_EQ(thumbprints(validate_file(u"C:\\Apps\\old" + platform::to_utf16(std::to_string(code)) + u".exe")),
              thumbprints_of("Vendor"));
  // One message per file: both codes take the same path, which logs the expiry and still accepts
  // the signer.
  EXPECT_EQ(cap->find("signature timestamp is expired").size(), 2u);
}

TEST_F(SigningTest, InsecureAlgorithmsAreRetriedOnceWithoutTheStrongPolicy) {
  auto weak = program(u"C:\\Apps\\weak.exe");
  // Fails under the strong policy and passes without it, so the retry is what yields Vendor's
  // certificates.
  sign(weak, {by("Vendor", 0, platform::kNteBadAlgid)});
  EXPECT_EQ(thumbprints(validate_file(u"C:\\Apps\\weak.exe")), thumbprints_of("Vendor"));
  EXPECT_TRUE(cap->contains("application was signed with an insecure algorithm (MD2/MD4/etc)"));

  auto broken = program(u"C:\\Apps\\broken.exe");
  // No separate strong result is given, so the retry meets the same error again and the file ends
  // as Invalid.
  sign(broken, {by("Vendor", platform::kNteBadAlgid)});
  EXPECT_TRUE(is_verdict(validate_file(u"C:\\Apps\\broken.exe"), SignatureVerdict::Invalid(u"C:\\Apps\\broken.exe")));
  EXPECT_TRUE(cap->contains("insecure algorithm error happened despite disabling strong signature verification"));

  auto old = program(u"C:\\Apps\\oldsig.exe");
  // A certificate signature error gets the same single retry as a bad algorithm, but logs its own
  // message when it comes back.
  sign(old, {by("Vendor", platform::kTrustECertSignature)});
  EXPECT_TRUE(is_verdict(validate_file(u"C:\\Apps\\oldsig.exe"), SignatureVerdict::Invalid(u"C:\\Apps\\oldsig.exe")));
  EXPECT_TRUE(cap->contains("signature verification error happened despite disabling strong signature verification"));
}

TEST_F(SigningTest, SecondarySignatures) {
  auto sha = program(u"C:\\Apps\\dual.exe");
  // Three records make one primary and two secondary signatures. The middle one reports no
  // signature, which is skipped, and the loop still reaches Partner as 2 of 2.
  sign(sha, {by("Vendor"), by("Nobody", platform::kTrustENoSignature), by("Partner")});
  auto both = thumbprints_of("Vendor");
  both.merge(thumbprints_of("Partner"));
  EXPECT_EQ(thumbprints(validate_file(u"C:\\Apps\\dual.exe")), both);
  EXPECT_TRUE(cap->contains("found 2 secondary signatures"));
  EXPECT_TRUE(cap->contains("verifying secondary signature (2/2)"));
  EXPECT_TRUE(cap->contains("secondary signature returned `TRUST_E_NOSIGNATURE`"));

  sign(sha, {by("Vendor"), by("Partner", platform::kCertEChaining)});
  // A secondary signature with a real failure makes the file Invalid even though the primary one
  // verified.
  EXPECT_TRUE(is_verdict(validate_file(u"C:\\Apps\\dual.exe"), SignatureVerdict::Invalid(u"C:\\Apps\\dual.exe")));
}

TEST_F(SigningTest, UnknownResultsAndMissingFilesAreInaccessible) {
  // The first WinVerifyTrustEx call closes the fresh state; the second verifies.
  tm.fail_next("trust", "WinVerifyTrustEx", platform::kErrorAccessDenied, 1, 1);
  EXPECT_TRUE(is_verdict(validate_file(u"C:\\Windows\\explorer.exe"), SignatureVerdict::Inaccessible()));
  EXPECT_TRUE(cap->contains("`WinVerifyTrustEx` returned unknown error"));

  EXPECT_TRUE(is_verdict(validate_file(u"C:\\Apps\\missing.exe"), SignatureVerdict::Inaccessible()));
  EXPECT_TRUE(cap->contains("failed to access file to verify"));

  // A file changed after its detached signature was written.
  auto path = tm.dir() / "drive_c" / "Apps" / "changed.exe";
  ASSERT_TRUE(admin::write_file(tm.machine(), u"C:\\Apps\\changed.exe", "first"));
  // The sidecar is addressed by its host path and the file by its Windows path, but both mean the
  // same file on the simulated drive. It must be written between the two contents so that it fits
  // the first and not the second.
  ASSERT_TRUE(admin::write_signature_sidecar(path, "project"));
  ASSERT_TRUE(admin::write_file(tm.machine(), u"C:\\Apps\\changed.exe", "second"));
  EXPECT_TRUE(is_verdict(validate_file(u"C:\\Apps\\changed.exe"), SignatureVerdict::Inaccessible()));
}

TEST_F(SigningTest, AStateThatCannotBeFreedStopsTheCheck) {
  // Without the extra arguments the very first call fails, which is the one that closes the fresh
  // state.
  tm.fail_next("trust", "WinVerifyTrustEx", platform::kErrorInvalidHandle);
  auto r = validate_file(u"C:\\Windows\\explorer.exe");
  ASSERT_FALSE(r);
  // The text nests from the outer step to the inner cause. The end is the OS message for Win32
  // error 6, shown as 0x80070006. It is an error and not a verdict, so the file is not classified
  // at all.
  EXPECT_EQ(r.error(), WindowsError::CodeSignVerificationFailed(
                           "failed to verify the primary signature: Failed to verify code sign: failed to free "
                           "state data: The handle is invalid. (0x80070006)"));
  EXPECT_TRUE(cap->contains("failed to free state data"));
  EXPECT_TRUE(cap->contains("validate_file failed"));
}

TEST_F(SigningTest, ProcessesWithoutAnImageAreInaccessible) {
  auto r = validate_process_signature(4, std::nullopt);
  EXPECT_TRUE(is_verdict(r, SignatureVerdict::Inaccessible()));
  EXPECT_TRUE(cap->contains("failed to get executable path of process"));
  auto returned = cap->find("validate_process_signature returned");
  // Must be exactly one record, and a fatal check, because the lines below index into it.
  ASSERT_EQ(returned.size(), 1u);
  EXPECT_EQ(returned[0].field("return"), "Inaccessible");
  EXPECT_TRUE(returned[0].in_span("validate_process_signature"));
  EXPECT_EQ(display(SignatureVerdict::NotSigned(u"x")), "process has no signature");
  // The debug form quotes the path and doubles its backslashes, while the display form above
  // leaves the path out.
  EXPECT_EQ(debug_text(SignatureVerdict::Invalid(u"C:\\x.exe")), "Invalid(\"C:\\\\x.exe\")");
}

// A running program of the project, through the whole chain: its pid, start
// time, image path and the signature the build gave it.
TEST_F(SigningTest, ARunningProgramOfTheProjectVerifies) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child must stay in this loop. If it left, it would go on running the tests as a second
  // copy of the process.
  if (child == 0) {
    while (true) pause();
  }
  ASSERT_TRUE(admin::register_real_process(tm.machine(), static_cast<platform::Dword>(child)));
  // The simulated machine has its own process ids, so the host pid has to be translated before any
  // query.
  const auto pid = platform::process_id_of_host(child);
  auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());

  // All three queries run while the child is alive, since its data goes away with it.
  auto start = lockdown_windows::process::process_start_time(pid);
  auto path = lockdown_windows::process::process_image_path(pid);
  auto verified = validate_process_signature(pid, std::nullopt);
  // The child is ended before the assertions below, because a failed one returns at once and would
  // leave it paused for good. `waitpid` then reaps it.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  ASSERT_TRUE(start);
  // The two bounds accept a start from ten seconds before `now` to one second after. With `now` at
  // 1000 that is 990 to 1001, which leaves room for rounding and a slow machine.
  EXPECT_LE(*start, now + 1);
  EXPECT_GE(*start + 10, now);
  ASSERT_TRUE(path && *path);
  // The child was forked without an exec, so its image is the test program itself.
  EXPECT_EQ(std::filesystem::path(platform::from_utf16_lossy(**path)), std::filesystem::read_symlink("/proc/self/exe"));
  ASSERT_TRUE(verified && std::holds_alternative<ValidatedProcess>(*verified)) << debug_text(*verified);
  const auto& signers = std::get<ValidatedProcess>(*verified).signer_certificates;
  EXPECT_TRUE(signers.contains(lockdown_windows::settings::kProjectSignerThumbprint));
  // The project's certificate comes with the rest of its chain, three certificates in all.
  EXPECT_EQ(signers.size(), 3u);

  // Once it has ended, the machine no longer lists it.
  EXPECT_EQ(*lockdown_windows::process::process_image_path(pid), std::nullopt);
}

}  // namespace
