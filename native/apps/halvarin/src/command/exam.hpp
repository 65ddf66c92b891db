// The exam server commands: answer saving and the version deprecation check.
#pragma once

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "app_state.hpp"
#include "command/result.hpp"
#include "protocol_client/assignment_answer.hpp"

namespace app_lib::command {

asio::awaitable<CommandResult> save_textual_answer_stream(
    AppState& state, protocol::assignment::answer::v1::SaveTextualAnswerRequest textual_answer);
asio::awaitable<CommandResult> check_version_deprecation(AppState& state, std::int64_t exam_id,
                                                         std::string student_email);

}  // namespace app_lib::command
