/*
 * Supplies the built-in allow lists for process monitoring: process names, signer certificates and
 * hashes of unsigned files. Each function builds a new vector on every call, so a caller may
 * change its result without affecting later calls. Entries are written as ScrambledText and pass
 * through reveal as the vector is built. The default operation based on the ProcessMonitor
 * definition carries the three lists as its parameters 0, 1 and 2, in the order the functions
 * stand here.
 */
#include "lockdown_model/settings.hpp"

#include "lockdown_model/scrambled_text.hpp"

namespace lockdown_model::settings {

using detail::reveal;
using detail::ScrambledText;

// Entries are bare process names without a path. Most end in .exe, but some of the system's own
// processes, such as Registry and Memory Compression, are listed without an extension, so code
// using this list must not assume one. The groups only help the reader: the result is one flat
// list, and nothing here sorts it or removes duplicates. A new entry belongs in the group that
// explains why the process has to run during a lockdown.
std::vector<std::string> allowed_processes() {
  return {
      // The kernel's own processes and the session's core.
      reveal(ScrambledText{"System"}),
      reveal(ScrambledText{"System Idle Process"}),
      reveal(ScrambledText{"Registry"}),
      reveal(ScrambledText{"Secure System"}),
      reveal(ScrambledText{"Memory Compression"}),
      reveal(ScrambledText{"smss.exe"}),
      reveal(ScrambledText{"csrss.exe"}),
      reveal(ScrambledText{"wininit.exe"}),
      reveal(ScrambledText{"winlogon.exe"}),
      reveal(ScrambledText{"services.exe"}),
      reveal(ScrambledText{"lsass.exe"}),
      reveal(ScrambledText{"LsaIso.exe"}),
      reveal(ScrambledText{"lsm.exe"}),
      reveal(ScrambledText{"svchost.exe"}),
      reveal(ScrambledText{"fontdrvhost.exe"}),
      reveal(ScrambledText{"dwm.exe"}),
      reveal(ScrambledText{"LogonUI.exe"}),
      reveal(ScrambledText{"userinit.exe"}),
      reveal(ScrambledText{"LockApp.exe"}),
      reveal(ScrambledText{"consent.exe"}),
      // Hosts that the user's session and its input need.
      reveal(ScrambledText{"sihost.exe"}),
      reveal(ScrambledText{"taskhostw.exe"}),
      reveal(ScrambledText{"ctfmon.exe"}),
      reveal(ScrambledText{"TextInputHost.exe"}),
      reveal(ScrambledText{"TabTip.exe"}),
      reveal(ScrambledText{"conhost.exe"}),
      reveal(ScrambledText{"dllhost.exe"}),
      reveal(ScrambledText{"RuntimeBroker.exe"}),
      reveal(ScrambledText{"audiodg.exe"}),
      reveal(ScrambledText{"WUDFHost.exe"}),
      reveal(ScrambledText{"WmiPrvSE.exe"}),
      reveal(ScrambledText{"WmiApSrv.exe"}),
      reveal(ScrambledText{"unsecapp.exe"}),
      reveal(ScrambledText{"dasHost.exe"}),
      reveal(ScrambledText{"wlanext.exe"}),
      reveal(ScrambledText{"spoolsv.exe"}),
      reveal(ScrambledText{"SearchIndexer.exe"}),
      reveal(ScrambledText{"PresentationFontCache.exe"}),
      reveal(ScrambledText{"msdtc.exe"}),
      reveal(ScrambledText{"VSSVC.exe"}),
      reveal(ScrambledText{"sppsvc.exe"}),
      reveal(ScrambledText{"SppExtComObj.Exe"}),
      reveal(ScrambledText{"WerFault.exe"}),
      reveal(ScrambledText{"WerFaultSecure.exe"}),
      reveal(ScrambledText{"wermgr.exe"}),
      // Installing and servicing (the program's own updates).
      reveal(ScrambledText{"msiexec.exe"}),
      reveal(ScrambledText{"TrustedInstaller.exe"}),
      reveal(ScrambledText{"TiWorker.exe"}),
      // Security of the machine.
      reveal(ScrambledText{"MsMpEng.exe"}),
      reveal(ScrambledText{"NisSrv.exe"}),
      reveal(ScrambledText{"MpDefenderCoreService.exe"}),
      reveal(ScrambledText{"MsSense.exe"}),
      reveal(ScrambledText{"SecurityHealthService.exe"}),
      reveal(ScrambledText{"SecurityHealthSystray.exe"}),
      reveal(ScrambledText{"SecurityHealthHost.exe"}),
      reveal(ScrambledText{"smartscreen.exe"}),
      reveal(ScrambledText{"SgrmBroker.exe"}),
      // Display, sound and pointing-device drivers' user-mode parts.
      reveal(ScrambledText{"NVDisplay.Container.exe"}),
      reveal(ScrambledText{"atiesrxx.exe"}),
      reveal(ScrambledText{"atieclxx.exe"}),
      reveal(ScrambledText{"igfxCUIService.exe"}),
      reveal(ScrambledText{"igfxEM.exe"}),
      reveal(ScrambledText{"IntelAudioService.exe"}),
      reveal(ScrambledText{"RtkAudUService64.exe"}),
      reveal(ScrambledText{"jhi_service.exe"}),
      reveal(ScrambledText{"SynTPEnh.exe"}),
      reveal(ScrambledText{"ETDService.exe"}),
      // Accessibility tools a student may need during an exam.
      reveal(ScrambledText{"Magnify.exe"}),
      reveal(ScrambledText{"Narrator.exe"}),
      reveal(ScrambledText{"osk.exe"}),
      reveal(ScrambledText{"AtBroker.exe"}),
      // The exam client itself and its web view.
      reveal(ScrambledText{"msedgewebview2.exe"}),
      reveal(ScrambledText{"halvarin.exe"}),
      reveal(ScrambledText{"quintrel.exe"}),
      reveal(ScrambledText{"service.exe"}),
      reveal(ScrambledText{"lockdown.exe"}),
      reveal(ScrambledText{"halvarintoolboxservice.exe"}),
  };
}

// Holds a single entry, a certificate thumbprint written as 64 hexadecimal digits without
// separators. Because the same value is kept in a second place, a change of signing certificate
// means changing both together.
std::vector<std::string> allowed_signer_certificates() {
  return {
      // The project signer (the leaf that signs our own programs; the same
      // value as lockdown_windows::settings::kProjectSignerThumbprint).
      reveal(ScrambledText{"BD07FC1B93DE24AA0E16479FB33159AAACCE9D98A64DE49B6010064261E6BB9F"}),
  };
}

// An empty list is still a value. The definition's third parameter is required, so the operation
// has to be given this list even with nothing in it; reading it back then yields an empty vector.
// Leaving the parameter out would instead make the builder report a missing parameter.
std::vector<std::string> allowed_unsigned_file_hashes() {
  // Every program the lockdown allows is signed; none may run unsigned.
  return {};
}

}  // namespace lockdown_model::settings
