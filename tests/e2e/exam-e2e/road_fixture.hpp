// The fixture of the exam road's tests: a stage of its own per test, with
// the service started, and the road at the keyboard of its window.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "support/log_reader.hpp"
#include "support/road.hpp"
#include "support/stage.hpp"

namespace exam_e2e {

namespace fs = std::filesystem;

class ExamRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = XDisplay::open();
    if (!opened) FAIL() << "runs under xvfb-run";
    display_ = std::make_unique<XDisplay>(std::move(*opened));
    // Short: the machine's sockets live below it (a socket path has at most
    // 107 bytes).
    static int count = 0;
    dir_ = fs::temp_directory_path() / ("road-" + std::to_string(::getpid()) + "-" + std::to_string(++count));
    fs::remove_all(dir_);
    stage_ = std::make_unique<Stage>(Programs{HV_DESKTOP_PROGRAM, HV_SERVICE_PROGRAM, HV_PLATFORM_TOOL, HV_EXAM_SERVER},
                                     dir_, settings());
    ASSERT_EQ(stage_->reset_machine(), "");
    ASSERT_EQ(stage_->start_exam_server(), "");
    ASSERT_EQ(stage_->create_service(), "");
    ASSERT_EQ(stage_->start_service(), "");
  }

  void TearDown() override {
    if (HasFailure() && stage_) {
      std::cout << "---- the desktop program's log ----\n" << LogReader(stage_->desktop_log()).all();
      std::cout << "---- the road ----\n" << out_.str();
    }
    stage_.reset();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  virtual StageSettings settings() { return {}; }

  // The page's lockdown state as it last logged it ("none" before any).
  std::string page_lockdown() {
    const auto log = LogReader(stage_->desktop_log()).all();
    const std::string mark = "exam web: lockdown ";
    const auto at = log.rfind(mark);
    if (at == std::string::npos || log.rfind(kDesktopStartMark) > at) return "none";
    const auto begin = at + mark.size();
    return log.substr(begin, log.find('\n', begin) - begin);
  }

  // Stops what the desktop program still runs, as the student would: once
  // the page has settled, the stop button until the page has no lockdown.
  void stop_what_is_left() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      ASSERT_TRUE(
          eventually([&] { return page_lockdown() != "starting" && page_lockdown() != "stopping"; }, kRollbackLimit))
          << "the page stays " << page_lockdown();
      if (page_lockdown() == "none") return;
      ASSERT_EQ(road().press_only('t'), "");
      eventually([&] { return page_lockdown() == "none"; }, kRollbackLimit);
    }
  }

  // How long a rollback of the whole lockdown may take.
  static constexpr std::chrono::seconds kRollbackLimit{120};

  Road& road() {
    if (!road_) road_ = std::make_unique<Road>(*stage_, *display_, out_);
    return *road_;
  }

  static fs::path screenshots() { return HV_SCREENSHOT_DIR; }

  std::unique_ptr<XDisplay> display_;
  fs::path dir_;
  std::unique_ptr<Stage> stage_;
  std::ostringstream out_;
  std::unique_ptr<Road> road_;
};

}  // namespace exam_e2e
