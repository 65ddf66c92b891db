// COM initialisation on the simulated machine: each thread's apartment, and
// the process's security configured once.
#include "sim/com_apartment.hpp"
#include "sim/facilities.hpp"
#include "sim/machine_impl.hpp"

namespace platform::sim {

namespace {

enum class Apartment { None, SingleThreaded, Multithreaded };
// The state belongs to the thread and not to a machine, so all SimCom objects used on one thread
// share it.
thread_local Apartment t_apartment = Apartment::None;

class SimCom final : public Com {
 public:
  explicit SimCom(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}

  // The first call on a thread fixes its apartment and gives kSOk. Asking for the same kind again
  // gives kSFalse, and the other kind fails with kRpcEChangedMode and leaves the apartment as it
  // was. Only the kCoinitApartmentThreaded bit decides the kind.
  Hresult co_initialize_ex(Dword coinit) override {
    auto wanted = (coinit & kCoinitApartmentThreaded) ? Apartment::SingleThreaded : Apartment::Multithreaded;
    auto r = machine_->impl().call<Hresult>("com", "CoInitializeEx", "", std::to_string(coinit),
                                            [&](Db&) -> OsResult<Hresult> {
                                              if (t_apartment == Apartment::None) {
                                                t_apartment = wanted;
                                                return kSOk;
                                              }
                                              if (t_apartment == wanted) return kSFalse;
                                              return std::unexpected(OsError(kRpcEChangedMode));
                                            });
    // An error raised by the call wrapper itself also reaches the caller as a plain HRESULT.
    return r ? *r : r.error().code();
  }

  Hresult co_initialize_security() override {
    auto& m = machine_->impl();
    auto r = m.call<void>("com", "CoInitializeSecurity", "", "", [&](Db&) -> OsResult<void> {
      // exchange sets the flag and returns its old value in one step, so of two threads calling
      // together exactly one succeeds. The flag lives in the machine object and is shared by the
      // SimCom objects made for it.
      if (m.com_security_done.exchange(true)) return std::unexpected(OsError(kRpcETooLate));
      return {};
    });
    return r ? kSOk : r.error().code();
  }

 private:
  std::shared_ptr<Machine> machine_;
};

}  // namespace

bool thread_in_com_apartment() { return t_apartment != Apartment::None; }

std::shared_ptr<Com> make_sim_com(std::shared_ptr<Machine> machine) {
  return std::make_shared<SimCom>(std::move(machine));
}

}  // namespace platform::sim
