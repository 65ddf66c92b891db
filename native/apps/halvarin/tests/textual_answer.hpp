// A textual answer as a page sends it to the exam server.
#pragma once

#include <nlohmann/json.hpp>

inline nlohmann::json textual_answer() {
  return {{"examId", 5},
          {"studentId", 7},
          {"answer",
           {{"questionId", 3},
            {"answerBlocks", {{{"blockId", 1}, {"type", "ANSWER_BLOCK_TYPE_HTML"}, {"body", "x"}, {"wordCount", 1}}}},
            {"version", 2}}}};
}
