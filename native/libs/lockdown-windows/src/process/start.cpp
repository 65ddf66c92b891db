/*
 * Starts programs in a logged-on user's session, either from an explicit request or from the
 * record of a process that was killed earlier. A recorded service goes back through the service
 * start; any other record becomes a request, for which the parent attribute, token, profile and
 * environment are gathered in turn before the process is created. The first step that fails ends
 * the start, and outside the service route its error is turned into a process start error. The
 * gathered resources are locals that have to live until the creation call has returned.
 */
#include "lockdown_windows/process/start.hpp"

#include "base/debug_text.hpp"
#include "lockdown_windows/paths.hpp"
#include "lockdown_windows/process/handle.hpp"
#include "lockdown_windows/service.hpp"
#include "logging/log.hpp"
#include "platform/backends.hpp"
#include "platform/utf16.hpp"

namespace lockdown_windows::process::handle {

namespace {

constexpr const char* kStartTarget = "lockdown_windows::process::handle";
// The interactive desktop, named explicitly so that the new process can show windows to the user.
constexpr char16_t kDesktop[] = u"Winsta0\\Default";

std::unexpected<WindowsError> start_failed(std::string text) {
  return std::unexpected(WindowsError::ProcessStartFailed(std::move(text)));
}

std::unexpected<WindowsError> start_failed(const WindowsError& error) {
  return std::unexpected(to_process_start_error(error));
}

// Step 3: the parent process as the list's one attribute.
WindowsResult<std::optional<ProcThreadAttributeList>> parent_attribute(const platform::Handle* parent) {
  // An empty optional is a success that means no attribute list, and the new process then gets its
  // default parent.
  if (!parent) return std::optional<ProcThreadAttributeList>();
  auto list = new_attribute_list(1);
  if (!list) return start_failed(platform::display(list.error()));
  // Windows keeps a pointer to the attribute's value and not a copy, so the handle behind parent
  // must stay in place until the process has been created.
  auto set = list->set(platform::kProcThreadAttributeParentProcess, parent, sizeof(platform::Handle));
  if (!set) return start_failed(set.error());
  return std::optional<ProcThreadAttributeList>(std::move(*list));
}

}  // namespace

// Keeps the text of the error but not its kind, so callers see one kind for the failures of the
// different steps.
WindowsError to_process_start_error(const WindowsError& error) {
  return WindowsError::ProcessStartFailed(display(error));
}

std::pair<std::u16string, std::vector<std::u16string>> command_from_process_state(const ProcessState& state) {
  return {state.path, state.command_line};
}

// Environment variables appear by name only, and the environment block and parent merely as
// present or not, so their values stay out of the text.
std::string debug_text(const StartProcessRequest& r) {
  auto lossy = [](const std::u16string& t) { return platform::from_utf16_lossy(t); };
  std::vector<std::string> arguments, names;
  for (const auto& a : r.arguments) arguments.push_back(lossy(a));
  for (const auto& [name, value] : r.environment_variables) names.push_back(lossy(name));
  return base::debug::Record("StartProcessRequest")
      .field("program", lossy(r.program))
      .field("arguments", arguments)
      .field("environment_variables", names)
      .field("working_directory", r.working_directory ? std::optional(lossy(*r.working_directory)) : std::nullopt)
      .field("environment_block", r.environment_block.has_value())
      .field("session_id", r.session_id)
      .field("parent_process", r.parent_process != nullptr)
      .field("creation_flags", r.creation_flags)
      .field("use_console_session", r.use_console_session)
      .finish();
}

WindowsResult<std::uint32_t> start_process_as_console_user(StartProcessRequest r) {
  // A recorded command line may begin with the program itself, which command_line_of already
  // receives separately. For the program C:\a\x.exe with the arguments C:\a\x.exe and /q, only /q
  // is kept.
  if (!r.arguments.empty() && paths::same_path(r.arguments.front(), r.program)) r.arguments.erase(r.arguments.begin());
  if (r.use_console_session) {
    auto console = active_console_session_id();
    if (!console) return start_failed("No physically logged-on user found");
    // Replaces a session the caller may have set: use_console_session takes precedence over
    // session_id.
    r.session_id = *console;
  }
  // Acquired in this order, released in the reverse one (the attribute list
  // last), on every way out.
  auto attributes = parent_attribute(r.parent_process);
  if (!attributes) return std::unexpected(attributes.error());
  // With a session the process runs as that session's user; without one it runs under the account
  // of the current process.
  auto token = r.session_id ? query_user_token(*r.session_id) : current_process_token();
  if (!token) return start_failed(token.error());
  auto primary = duplicate_token(token->get());
  if (!primary) return start_failed(primary.error());
  auto user_session = r.session_id ? r.session_id : active_console_session_id();
  if (!user_session) return start_failed("failed to get session ID");
  auto user_name = get_session_username(*user_session);
  if (!user_name) return start_failed(user_name.error());
  std::optional<LoadedProfile> profile;
  // The profile is loaded only when a session's user token is in use. The variable is declared
  // outside this block so that the profile stays held until the function returns.
  if (r.session_id) {
    auto loaded = load_user_profile(*user_name, primary->get());
    if (!loaded) return start_failed(loaded.error());
    profile.emplace(std::move(*loaded));
  }
  // A block supplied by the caller replaces the one made from the token. The single variables are
  // added afterwards in both cases, and the block's pointer is taken only once they are in.
  std::optional<EnvironmentBlock> environment = std::move(r.environment_block);
  if (!environment) {
    auto made = create_environment_block(primary->get(), false);
    if (!made) return start_failed(made.error());
    environment.emplace(std::move(*made));
  }
  environment->add_environment_variables(r.environment_variables);
  auto command_line = command_line_of(r.program, r.arguments);
  return create_process_as_user(command_line, primary->get(), environment->environment_block_pointer(),
                                r.creation_flags, r.working_directory, std::move(*attributes));
}

WindowsResult<std::uint32_t> create_process_as_user(const std::u16string& command_line, platform::Handle token,
                                                    const char16_t* environment, std::uint32_t creation_flags,
                                                    const std::optional<std::u16string>& working_dir,
                                                    std::optional<ProcThreadAttributeList> attributes) {
  // The first added flag makes Windows read the attribute list behind the startup data, and the
  // second tells it that the environment is UTF-16. Both are forced here because this function
  // always passes the extended structure and wide text.
  std::uint32_t flags = creation_flags | platform::kExtendedStartupInfoPresent | platform::kCreateUnicodeEnvironment;
  // Windows does not accept a detached process together with a new console, so the console is
  // requested only without that flag.
  if (!(creation_flags & platform::kDetachedProcess)) flags |= platform::kCreateNewConsole;
  platform::StartupInfoEx startup{
      .cb = 112, .desktop = kDesktop, .attribute_list = attributes ? attributes->data() : nullptr};
  // CreateProcessAsUserW may write into its command line buffer, so it gets a copy of its own.
  std::u16string line = command_line;
  std::optional<std::u16string_view> folder;
  if (working_dir) folder = *working_dir;
  auto created = platform::process_creation()->create_process_as_user(token, line, flags, environment, folder, startup);
  attributes.reset();
  if (!created) {
    auto err = platform::display(created.error());
    HV_ERROR(kStartTarget, "CreateProcessAsUserW failed", {"err", err});
    return start_failed("CreateProcessAsUserW failed: " + err);
  }
  // Closing both handles does not end the process; callers get only its PID.
  OwnedHandle(created->process).reset();
  OwnedHandle(created->thread).reset();
  HV_INFO(kStartTarget, "successfully started process", {"pid", created->process_id});
  return created->process_id;
}

// Returns the new PID, or 0 for a service, whose start yields no PID here. Passing on the recorded
// parent is left to the caller, and a null parent_process means the default one.
WindowsResult<std::uint32_t> revive_process(const ProcessState& state, const platform::Handle* parent_process) {
  if (state.service_name) {
    auto started = service::start_service_with_args(*state.service_name, state.command_line);
    if (!started) return std::unexpected(started.error().current());
    return 0;
  }
  auto [program, arguments] = command_from_process_state(state);
  StartProcessRequest request;
  request.program = std::move(program);
  request.arguments = std::move(arguments);
  // These are added to a block freshly made for the user, since no environment_block is set.
  request.environment_variables = state.environment;
  request.working_directory = state.working_dir;
  // The user of its own session, else the console user: never the account
  // this process runs as (a service's).
  if (state.ran_as_user && state.session_id) request.session_id = state.session_id;
  else request.use_console_session = true;
  request.parent_process = parent_process;
  request.creation_flags = platform::kCreateNoWindow | platform::kCreateUnicodeEnvironment;
  return start_process_as_console_user(std::move(request));
}

}  // namespace lockdown_windows::process::handle
