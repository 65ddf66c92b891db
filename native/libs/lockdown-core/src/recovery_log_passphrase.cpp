/*
 * Hands out one of two fixed passphrases for a recovery log. Each is kept as a scrambled
 * compile-time constant and unscrambled on a call, into a SecretBytes that the caller owns.
 */
#include "lockdown_core/recovery_log_settings.hpp"
#include "lockdown_model/scrambled_text.hpp"

namespace lockdown_core::settings {
namespace {

template <std::size_t N>
SecretBytes restore(const lockdown_model::detail::ScrambledText<N>& text) {
  // The buffer needs its full size first, because reveal_into gets a bare pointer and no length.
  SecretBytes out(text.size());
  text.reveal_into(out.data().data());
  return out;
}

}  // namespace

SecretBytes desktop_recovery_log_passphrase() {
  static constexpr lockdown_model::detail::ScrambledText kPassphrase{
      "ZqMDf6l4t70aKqcEhar93brNOblEh7OwSoOQkjZ9Rm62yxjd5GT6q7pDCZW5tfiG"};
  static_assert(kPassphrase.size() == 64);
  return restore(kPassphrase);
}

SecretBytes service_recovery_log_passphrase() {
  static constexpr lockdown_model::detail::ScrambledText kPassphrase{
      "e3MozlV7WWkxhRhcu5fZMYjr2I1R0BMMWiJBL0lz96eh84en5epu0axRkw95YxWJ"};
  static_assert(kPassphrase.size() == 64);
  return restore(kPassphrase);
}

}  // namespace lockdown_core::settings
