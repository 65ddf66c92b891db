#include "command/exam.hpp"

namespace app_lib::command {

asio::awaitable<CommandResult> save_textual_answer_stream(AppState&,
                                                          protocol::assignment::answer::v1::SaveTextualAnswerRequest) {
  co_return not_built("save_textual_answer_stream");
}

asio::awaitable<CommandResult> check_version_deprecation(AppState&, std::int64_t, std::string) {
  co_return not_built("check_version_deprecation");
}

}  // namespace app_lib::command
