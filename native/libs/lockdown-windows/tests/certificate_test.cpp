// Signer certificates read from a verification state.
#include "lockdown_windows/process/certificate.hpp"

#include <gtest/gtest.h>

#include "cert_builder.hpp"
#include "logging/capture.hpp"
#include "platform/backends.hpp"
#include "platform/sim/test_machine.hpp"

namespace {

using namespace lockdown_windows::process::signing;
using lockdown_windows::WindowsError;
using platform::CertContext;
using platform::ProviderSigner;

// A trust facility whose only state holds the signers a test gives it.
class StateTrust : public platform::Trust {
 public:
  // What provider_data hands out for state 1. It stays nullopt until a test sets it.
  std::optional<platform::ProviderData> data;
  std::int32_t win_verify_trust(platform::TrustData&) override { return 0; }
  std::optional<platform::ProviderData> provider_data(platform::Handle state) override {
    // Handle value 1 is the one open state. Another value, such as the 2 used below, finds
    // nothing, which is different from a state that is found but has no readable signer.
    if (state.value != 1) return std::nullopt;
    return data;
  }
  // The catalog calls that produce something fail or return an empty handle, and the releases
  // succeed, so no signer can come from a catalog here.
  platform::OsResult<platform::Handle> acquire_catalog_admin() override { return platform::os_fail(5); }
  platform::OsResult<void> release_catalog_admin(platform::Handle) override { return {}; }
  platform::OsResult<void> calc_hash_from_file_handle(platform::Handle, platform::Dword*, std::byte*) override {
    return platform::os_fail(5);
  }
  platform::Handle enum_catalog_from_hash(platform::Handle, std::span<const std::byte>, platform::Handle) override {
    return {};
  }
  platform::OsResult<std::u16string> catalog_info_from_context(platform::Handle) override {
    return platform::os_fail(5);
  }
  platform::OsResult<void> release_catalog_context(platform::Handle, platform::Handle) override { return {}; }
};

class CertificateTest : public ::testing::Test {
 protected:
  platform::sim::TestMachine tm;
  logging::LogCapture cap;
  // Shared with the installed backends, so a test can set data after SetUp and the code under test
  // sees it.
  std::shared_ptr<StateTrust> trust = std::make_shared<StateTrust>();
  // Declared last and therefore destroyed first, while the simulated machine and the log capture
  // still exist.
  std::unique_ptr<platform::ScopedBackends> installed;

  void SetUp() override {
    // Starts from a copy of the current backends and replaces trust alone, so the other facilities
    // stay those already in place.
    platform::Backends with = *platform::backends();
    with.trust = trust;
    installed = std::make_unique<platform::ScopedBackends>(with);
  }
  static CertContext context(std::vector<std::byte> der, platform::Dword encoding = platform::kX509AsnEncoding) {
    return CertContext{encoding, std::move(der)};
  }
};

TEST_F(CertificateTest, EveryCertificateOnceAcrossChainsAndSigners) {
  auto leaf = test_certs::make_der("Leaf", "Org");
  auto root = test_certs::make_der("Root", "Org");
  auto other = test_certs::make_der("Other", "");
  // The two signers list six contexts in all: leaf twice, root three times and other once. Three
  // distinct certificates are left, so the set has to merge duplicates both inside one signer and
  // between signers.
  ProviderSigner first{std::vector<CertContext>{context(leaf), context(root)}, {context(leaf), context(root)}};
  ProviderSigner second{std::vector<CertContext>{context(other), context(root)}, {}};
  trust->data = platform::ProviderData{{first, second}};
  auto set = read_signer_certificate({1});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->size(), 3u);
  EXPECT_TRUE(set->contains(test_certs::sha256_upper(leaf)));
  EXPECT_TRUE(set->contains(test_certs::sha256_upper(other)));
  EXPECT_EQ(test_certs::sha256_upper(leaf).size(), 64u);
}

TEST_F(CertificateTest, UnreadableCertificatesAreSkipped) {
  auto good = test_certs::make_der("Good", "Org");
  // A DER SEQUENCE header that announces three content bytes with only one following, so the
  // parser runs out of input.
  std::vector<std::byte> garbage = {std::byte{0x30}, std::byte{0x03}, std::byte{1}};
  // Three chain entries fail for three different reasons: contents that do not parse, an encoding
  // other than plain X.509, and no bytes at all. The good certificate counts once, through the
  // second list, because its chain copy has the wrong encoding.
  ProviderSigner signer{std::vector<CertContext>{context(garbage), context(good, 0x10001), context({})},
                        {std::nullopt, context(good)}};
  // The missing first signer is logged and passed over, and the one after it is still read.
  trust->data = platform::ProviderData{{std::nullopt, signer}};
  auto set = read_signer_certificate({1});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->size(), 1u);
  EXPECT_TRUE(cap->contains("failed to get certificate signer"));
  EXPECT_TRUE(cap->contains("failed to parse cert contents"));
  // The field is logged in decimal: 0x10001 is 65537.
  EXPECT_EQ(cap->find("cert has unsupported encoding type").at(0).field("encoding"), "65537");
  auto chain = cap->find("failed to get chain certificate");
  // One message for each bad chain entry, in chain order, so index 2 is the empty certificate.
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[2].field("err"), "Failed to verify code sign: certificate was empty");
  EXPECT_EQ(chain[2].field("chain_idx"), "2");
  EXPECT_EQ(cap->find("no signer certificate found").at(0).field("signer_chain_idx"), "0");
}

TEST_F(CertificateTest, NothingReadableOrABadStateFails) {
  // The state is found but its only signer is missing. An empty result is an error here, with a
  // text of its own, and not an empty set.
  trust->data = platform::ProviderData{{std::nullopt}};
  EXPECT_EQ(read_signer_certificate({1}).error(),
            WindowsError::CodeSignVerificationFailed("failed to get signer certificate"));
  EXPECT_EQ(read_signer_certificate({2}).error(),
            WindowsError::CodeSignVerificationFailed("state data handle was invalid"));
}

TEST_F(CertificateTest, DisplayNamesOfSubjects) {
  using test_certs::NameEntry;
  // The display form is "CN; O=organization", and a missing half leaves its place empty. With
  // neither half there is no name at all, as the country-only subject shows. Of two common names
  // the first is taken. The BMPString value has two bytes per character, high byte first, and
  // needs the explicit length 6 because the literal starts with a NUL.
  struct Case {
    std::vector<NameEntry> subject;
    std::optional<std::string> display;
  } cases[] = {
      {{{NID_commonName, V_ASN1_UTF8STRING, "Signer"}, {NID_organizationName, V_ASN1_UTF8STRING, "Maker"}},
       "Signer; O=Maker"},
      {{{NID_commonName, V_ASN1_PRINTABLESTRING, "Only CN"}}, "Only CN; O="},
      {{{NID_organizationName, V_ASN1_UTF8STRING, "Only O"}}, "; O=Only O"},
      {{{NID_countryName, V_ASN1_PRINTABLESTRING, "US"}}, std::nullopt},
      {{{NID_commonName, V_ASN1_UTF8STRING, "First"}, {NID_commonName, V_ASN1_UTF8STRING, "Second"}}, "First; O="},
      {{{NID_commonName, V_ASN1_BMPSTRING, std::string("\0W\0i\0n", 6)}}, "Win; O="},
  };
  for (const auto& c : cases) {
    auto cert = parse_certificate(context(test_certs::make_der(c.subject)));
    ASSERT_TRUE(cert);
    EXPECT_EQ(cert_display_name(cert->subject()), c.display);
  }
  // Drops the messages of the loop above, so the log check below can only be met by the IA5String
  // case.
  cap->clear();
  auto ia5 = parse_certificate(context(test_certs::make_der(
      {{NID_commonName, V_ASN1_IA5STRING, "ia5"}, {NID_organizationName, V_ASN1_UTF8STRING, "Org"}})));
  // One name part of an unsupported string type spoils the whole name: the readable organization
  // does not give "; O=Org".
  EXPECT_EQ(cert_display_name(ia5->subject()), std::nullopt);
  EXPECT_TRUE(cap->contains("failed to read cert name"));
  // The certificate is self-signed, so issuer and subject are the same unreadable name and both
  // end as None. The thumbprint does not depend on the names and is still filled in.
  auto signer = new_signer_certificate(*ia5);
  EXPECT_EQ(debug_text(signer), "SignerCertificate { sha256_thumbprint: \"" + signer.sha256_thumbprint +
                                    "\", issuer: None, subject: None }");
}

}  // namespace
