// COM initialisation (ole32).
#pragma once

#include "platform/types.hpp"

namespace platform {

inline constexpr Dword kCoinitMultithreaded = 0x0;
inline constexpr Dword kCoinitApartmentThreaded = 0x2;
inline constexpr Dword kCoinitDisableOle1Dde = 0x4;

inline constexpr Hresult kSFalse = 1;
inline constexpr Hresult kRpcEChangedMode = static_cast<Hresult>(0x80010106);
inline constexpr Hresult kRpcETooLate = static_cast<Hresult>(0x80010119);
// E_POINTER: a call that reported success handed back no interface.
inline constexpr Hresult kEPointer = static_cast<Hresult>(0x80004003);
// CO_E_NOTINITIALIZED: a COM call on a thread that joined no apartment.
inline constexpr Hresult kCoENotInitialized = static_cast<Hresult>(0x800401F0);

class Com {
 public:
  virtual ~Com() = default;

  // CoInitializeEx on the calling thread: S_OK, S_FALSE when the thread is
  // already in that apartment, RPC_E_CHANGED_MODE when it is in the other.
  virtual Hresult co_initialize_ex(Dword coinit) = 0;
  // CoInitializeSecurity for the process (default authentication,
  // impersonate, no capabilities): S_OK once, RPC_E_TOO_LATE afterwards.
  virtual Hresult co_initialize_security() = 0;
};

}  // namespace platform
