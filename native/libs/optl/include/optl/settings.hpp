// Settings of the logging package that the project supplies.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace optl::settings {

// The X25519 public key of whoever reads the sealed log and trace files, kept
// masked: the key is `kLogRecipientKeyMasked` XOR `kLogRecipientKeyMask`.
// The matching private key of this value is the test key pair of the opener
// tool (tests/data/log-test-private-key.hex); a release build puts the log
// reader's key here.
inline constexpr std::array<std::uint8_t, 32> kLogRecipientKeyMasked = {
    0x5d, 0x9f, 0xcf, 0x65, 0x8f, 0x5c, 0x13, 0xbc, 0xa5, 0x93, 0x50, 0x94, 0xfc, 0x6f, 0x13, 0x1c,
    0xa8, 0xae, 0xaa, 0xb7, 0x92, 0x32, 0x08, 0xe7, 0x21, 0x2f, 0xd0, 0x30, 0xac, 0x3c, 0x40, 0xa5};
inline constexpr std::array<std::uint8_t, 32> kLogRecipientKeyMask = {
    0x5a, 0x7f, 0xa4, 0xc9, 0xee, 0x13, 0x38, 0x5d, 0x82, 0xa7, 0xcc, 0xf1, 0x16, 0x3b, 0x60, 0x85,
    0xaa, 0xcf, 0xf4, 0x19, 0x3e, 0x63, 0x88, 0xad, 0xd2, 0xf7, 0x1c, 0x41, 0x66, 0x8b, 0xb0, 0xd5};

// The telemetry collector of each region (eu, us, staging, dev), "https://"
// and the host. Tests replace the table with `set_region_endpoints`.
inline constexpr std::array<std::string_view, 4> kRegionEndpoints = {
    "https://telemetry.eu.halvarin.example", "https://telemetry.us.halvarin.example",
    "https://telemetry.staging.halvarin.example", "https://telemetry.dev.halvarin.example"};

// Lines a file writer queues before it drops new ones.
inline constexpr std::size_t kWriterQueueLines = 128'000;

// What a provider's shutdown (at a reload, at exit) may spend exporting what
// it still holds; the rest is dropped. Logs and spans shut down together.
inline constexpr std::chrono::milliseconds kExportShutdownTimeout{1000};

// Dropped records are reported at most this often.
inline constexpr std::chrono::seconds kDropReportInterval{60};

}  // namespace optl::settings
