/*
 * Exercises the helpers that sit around Windows calls: logging of failed results, buffers whose
 * size the called function reports, and strings that carry their length in bytes. The logging
 * helpers take a result and write an event only when it holds an error; log_winapi_error also
 * hands the value back. call_with_win32_buffer builds on the resizing tested before it: a first
 * call may report the size it needs, and the buffer is grown before the second. No simulated
 * machine is used here; hand-made errors and small callbacks play the system's part, and a
 * LogCapture collects the events.
 */
#include "lockdown_windows/util.hpp"

#include <gtest/gtest.h>

#include "logging/capture.hpp"

namespace {

using namespace lockdown_windows::util;
using logging::Level;
using platform::OsError;
using platform::OsResult;

// Made from a Win32 code but stored as an HRESULT, which is why it prints as 0x80070005 and
// matches that value in the level tables.
const OsError kDenied = OsError::from_win32(platform::kErrorAccessDenied);

TEST(WinapiLogging, SuccessLogsNothingAndGivesTheValue) {
  logging::LogCapture cap;
  EXPECT_EQ(log_winapi_error(OsResult<int>(7)), 7);
  EXPECT_TRUE(log_winapi_error(OsResult<void>()));
  log_winapi_error_in_drop(OsResult<void>());
  EXPECT_EQ(log_winapi_error(OsResult<std::string>("text")), "text");
  EXPECT_TRUE(cap->events().empty());
}

TEST(WinapiLogging, FailureLogsErrorAndCallersPosition) {
  logging::LogCapture cap;
  // The logged position must be that of the caller, so the call has to stay on the very next line;
  // anything put between the two breaks the check.
  int line = __LINE__ + 1;
  EXPECT_FALSE(log_winapi_error(OsResult<void>(std::unexpected(kDenied))));
  auto events = cap->find("winapi call failed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::Error);
  EXPECT_EQ(events[0].target, "lockdown_windows::util");
  EXPECT_EQ(events[0].field("err"), "Access is denied. (0x80070005)");
  auto loc = *events[0].field("loc");
  EXPECT_NE(loc.find(fmt::format("util_test.cpp:{}:", line)), std::string::npos) << loc;

  EXPECT_EQ(log_winapi_error(OsResult<std::uint32_t>(std::unexpected(kDenied))), std::nullopt);
  log_winapi_error_in_drop(OsResult<void>(std::unexpected(kDenied)));
  // Three failures were logged: the void result, the integer result and the one from the drop
  // variant.
  EXPECT_EQ(cap->find("winapi call failed").size(), 3u);
}

TEST(WinapiLogging, LevelTablesPickTheFirstMatchingEntry) {
  // The audio session monitor's table for session enumeration.
  static constexpr ErrorLevelOverride kSessionLevels[] = {
      {static_cast<platform::Hresult>(0x88890004), Level::Debug},
      {static_cast<platform::Hresult>(0x80070490), Level::Debug},
      {static_cast<platform::Hresult>(0x80070003), Level::Debug},
  };
  // The same code appears twice with different levels, so the outcome shows which entry wins.
  static constexpr ErrorLevelOverride kTwice[] = {
      {static_cast<platform::Hresult>(0x80070005), Level::Info},
      {static_cast<platform::Hresult>(0x80070005), Level::Warn},
  };
  logging::LogCapture cap;
  OsResult<void> invalidated = std::unexpected(OsError(static_cast<platform::Hresult>(0x88890004)));
  log_winapi_error_with_levels(invalidated, kSessionLevels);
  log_winapi_error_with_levels(OsResult<void>(std::unexpected(kDenied)), kSessionLevels);
  log_winapi_error_in_drop_with_levels(OsResult<void>(std::unexpected(kDenied)), kTwice);
  auto events = cap->find("winapi call failed");
  ASSERT_EQ(events.size(), 3u);
  // The first error is in the table and gets Debug. Access denied is not in that table and falls
  // back to Error. In the doubled table the first entry wins, giving Info.
  EXPECT_EQ(events[0].level, Level::Debug);
  EXPECT_EQ(events[1].level, Level::Error);
  EXPECT_EQ(events[2].level, Level::Info);
}

TEST(Win32Buffer, ResizeIsCappedAtOneMebibyteWithAWarning) {
  logging::LogCapture cap;
  Win32Buffer exact;
  // 0x100000 is exactly 1 MiB, the largest size granted in full and without a warning.
  exact.requested_size = 0x100000;
  resize_win32_buffer(exact);
  EXPECT_EQ(exact.len(), 0x100000u);
  EXPECT_FALSE(cap->contains("attempting to allocate over 1 MiB of memory!"));

  Win32Buffer over;
  // One byte more is cut back to 1 MiB, so a caller must go by len() and not by the size it asked
  // for.
  over.requested_size = 0x100001;
  resize_win32_buffer(over);
  EXPECT_EQ(over.len(), 0x100000u);
  EXPECT_EQ(cap->find("attempting to allocate over 1 MiB of memory!").at(0).level, Level::Warn);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(over.data()) % 128, 0u);

  // Growing zero-fills and at least doubles; shrinking keeps the capacity.
  Win32Buffer b;
  // Three bytes get the smallest capacity seen here, 8. The later request for 10 exceeds that, and
  // doubling gives 16.
  b.requested_size = 3;
  resize_win32_buffer(b);
  EXPECT_EQ(b.capacity(), 8u);
  // A marker byte, to show that growing keeps the old contents.
  b.data()[0] = std::byte{9};
  b.requested_size = 10;
  resize_win32_buffer(b);
  EXPECT_EQ(b.capacity(), 16u);
  EXPECT_EQ(b.data()[0], std::byte{9});
  EXPECT_EQ(b.data()[9], std::byte{0});
  b.requested_size = 2;
  resize_win32_buffer(b);
  EXPECT_EQ(b.len(), 2u);
  EXPECT_EQ(b.capacity(), 16u);
}

TEST(Win32Buffer, CallRetriesOnceWithTheReportedSize) {
  logging::LogCapture cap;
  int calls = 0;
  // The first call finds fewer than 5 bytes and reports 5. The second has room, writes 3 bytes and
  // reports 3, and the final length must follow that last report.
  auto fills_after_sizing = [&](std::byte* data, std::uint32_t* size) -> OsResult<void> {
    ++calls;
    if (*size < 5) {
      *size = 5;
      return platform::os_fail(platform::kErrorInsufficientBuffer);
    }
    std::fill(data, data + 3, std::byte{1});
    *size = 3;  // wrote less than the buffer holds
    return {};
  };
  auto filled = call_with_win32_buffer(fills_after_sizing);
  ASSERT_TRUE(filled);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(filled->len(), 3u);
  EXPECT_FALSE(cap->contains("function succeeded with empty buffer"));

  // The callback picks its error by the call count, so the count must start again at zero.
  calls = 0;
  auto always_small = [&](std::byte*, std::uint32_t* size) -> OsResult<void> {
    ++calls;
    *size = 64;
    return std::unexpected(
        OsError(calls == 1 ? static_cast<platform::Hresult>(0x800700EA) : static_cast<platform::Hresult>(0xD0000023)));
  };
  auto failed = call_with_win32_buffer(always_small);
  ASSERT_FALSE(failed);
  // The first error leads to a second try, and the second one ends the attempts and is what the
  // caller receives. There is no third call, however often the size is refused.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(static_cast<std::uint32_t>(failed.error().code()), 0xD0000023u);

  // An error that does not speak of the buffer's size comes back unchanged.
  auto other =
      call_with_win32_buffer([](std::byte*, std::uint32_t*) -> OsResult<void> { return platform::os_fail(5); });
  EXPECT_TRUE(!other && other.error() == kDenied);

  // Success with a size of zero stays a success, but leaves a log event.
  auto empty_ok = call_with_win32_buffer([](std::byte*, std::uint32_t* size) -> OsResult<void> {
    *size = 0;
    return {};
  });
  ASSERT_TRUE(empty_ok);
  EXPECT_TRUE(cap->contains("function succeeded with empty buffer"));
}

TEST(CountedString, LengthsInBytesAndItsErrors) {
  auto s = counted_string(u"abc");
  ASSERT_TRUE(s);
  // Three characters of two bytes each make 6; the maximum length adds the two bytes of the
  // terminator and gives 8.
  EXPECT_EQ(s->length, 6);
  EXPECT_EQ(s->maximum_length, 8);
  EXPECT_EQ(s->buffer.back(), u'\0');

  std::u16string lone = u"x";
  lone += static_cast<char16_t>(0xD801);
  auto bad = counted_string(lone);
  ASSERT_FALSE(bad);
  EXPECT_EQ(debug_text(bad.error()), "UnpairedUtf16Surrogate { unpaired_surrogate: 55297 }");
  // 40000 characters need 80000 bytes, more than the 65535 a 16-bit length can hold.
  EXPECT_EQ(debug_text(counted_string(std::u16string(40000, u'a')).error()), "BufferSizeExceedsU16");
  EXPECT_EQ(debug_text(counted_string_from_nul_terminated(u"no nul").error()), "NulNotFound");
  // The explicit count of 9 keeps the inner NUL and what follows it. Only "name" before the NUL is
  // taken, 4 characters or 8 bytes.
  std::u16string with_nul(u"name\0rest", 9);
  EXPECT_EQ(counted_string_from_nul_terminated(with_nul)->length, 8);
}

}  // namespace
