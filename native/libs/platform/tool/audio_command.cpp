// hv-platform audio: the audio devices and sessions, and the changes that
// notify the programs that follow them.
#include "args.hpp"
#include "platform/sim/audio_admin.hpp"

namespace hv_platform {

namespace admin = platform::sim::admin;

namespace {

// Lists the machine's audio devices and sessions, or makes one change to them. audio_command picks
// the action from the number of words and their text, and reads the options just where an action
// uses them. Changes that print nothing leave their result in one variable that is turned into the
// exit code at the end, while list, session add and usage errors return directly. The number
// printed by list and session add is the one that disconnect, mute and unmute take.
int list(platform::sim::Machine& machine) {
  auto devices = admin::audio_devices(machine);
  if (!devices) return fail_with(devices.error());
  for (const auto& d : *devices)
    fmt::print("device {}  {}  {}\n", d.id, d.flow == platform::DataFlow::Render ? "render" : "capture", d.name);
  // The devices are already printed by now, so a failure here leaves partial output along with the
  // error code.
  auto sessions = admin::audio_sessions(machine);
  if (!sessions) return fail_with(sessions.error());
  for (const auto& s : *sessions)
    fmt::print("session {:>4}  {}  pid {}  {}  {}  {}\n", s.object, s.device_id, s.process_id,
               s.muted ? "muted" : "audible", s.instance_id, s.display_name);
  return kExitOk;
}

}  // namespace

int audio_command(platform::sim::Machine& machine, const Args& args) {
  const auto& w = args.words;
  if (w.size() == 1 && w[0] == "list") return list(machine);
  // Each branch below either assigns this or returns, so the last line reports the result of a
  // call that was made.
  platform::OsResult<void> done;
  if (w.size() == 3 && w[0] == "device" && w[1] == "remove") {
    done = admin::remove_audio_device(machine, w[2]);
  } else if (w.size() == 3 && w[0] == "device" && w[1] == "add") {
    auto flow = args.option("flow").value_or("render");
    // Checked by hand, because the conversion below would take any word other than "render" as
    // capture.
    if (flow != "render" && flow != "capture") return usage_error("--flow render|capture");
    done =
        admin::add_audio_device(machine, {w[2], args.option("name").value_or(w[2]),
                                          flow == "render" ? platform::DataFlow::Render : platform::DataFlow::Capture});
  } else if (w.size() == 4 && w[0] == "session" && w[1] == "add") {
    // Without --pid the session belongs to process 0; text that is not a number is refused rather
    // than read as 0.
    auto pid = parse_number(args.option("pid").value_or("0"));
    if (!pid) return usage_error("--pid takes a number");
    auto object = admin::add_audio_session(machine, {.device_id = w[2],
                                                     .instance_id = w[3],
                                                     .display_name = args.option("name").value_or(w[3]),
                                                     .process_id = static_cast<platform::Dword>(*pid),
                                                     .muted = args.flag("muted")});
    if (!object) return fail_with(object.error());
    fmt::print("{}\n", *object);
    return kExitOk;
  } else if (w.size() == 3 && w[0] == "session" && (w[1] == "disconnect" || w[1] == "mute" || w[1] == "unmute")) {
    auto object = parse_number(w[2]);
    if (!object) return usage_error("a session is its number (see audio list)");
    // The condition above lets three words through, so what is neither disconnect nor mute is
    // unmute, which passes false.
    done = w[1] == "disconnect" ? admin::disconnect_audio_session(machine, *object)
                                : admin::set_audio_session_mute(machine, *object, w[1] == "mute");
  } else {
    return usage_error(
        "audio list|device add ID [--name N] [--flow render|capture]|device remove ID|"
        "session add DEVICE INSTANCE [--pid P] [--name N] [--muted]|session disconnect|mute|unmute N");
  }
  return done ? kExitOk : fail_with(done.error());
}

}  // namespace hv_platform
