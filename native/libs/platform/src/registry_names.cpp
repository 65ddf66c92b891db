/*
 * Gives the Windows names of predefined registry keys and value types through two plain switches.
 * An unlisted value yields an empty view, and the results point at string literals, so they stay
 * valid for the whole run.
 */
#include "platform/registry.hpp"

namespace platform {

std::string_view predefined_key_name(Hkey key) {
  switch (key.value) {
    case 0x80000000: return "HKEY_CLASSES_ROOT";
    case 0x80000001: return "HKEY_CURRENT_USER";
    case 0x80000002: return "HKEY_LOCAL_MACHINE";
    case 0x80000003: return "HKEY_USERS";
    case 0x80000004: return "HKEY_PERFORMANCE_DATA";
    case 0x80000005: return "HKEY_CURRENT_CONFIG";
    case 0x80000006: return "HKEY_DYN_DATA";
    default: return "";
  }
}

// An empty result means an unlisted type; kRegNone is listed and has a name.
std::string_view reg_type_name(Dword type) {
  switch (type) {
    case kRegNone: return "REG_NONE";
    case kRegSz: return "REG_SZ";
    case kRegExpandSz: return "REG_EXPAND_SZ";
    case kRegBinary: return "REG_BINARY";
    case kRegDword: return "REG_DWORD";
    case kRegDwordBigEndian: return "REG_DWORD_BIG_ENDIAN";
    case kRegLink: return "REG_LINK";
    case kRegMultiSz: return "REG_MULTI_SZ";
    case kRegQword: return "REG_QWORD";
    default: return "";
  }
}

}  // namespace platform
