// A small application on the headless backend for the shell's tests.
#pragma once

#include <filesystem>
#include <memory>

#include "shell/app.hpp"
#include "shell/headless.hpp"

namespace shell_test {

// Grants: "plugin:demo|*" commands and the event facility to the program's
// own pages of the window "main"; "plugin:lockdown-lite|set_clipboard_text"
// to any web view, local or HTTPS.
shell::Context test_context();

struct TestApp {
  std::unique_ptr<shell::App> app;
  shell::HeadlessBackend* backend = nullptr;
  std::filesystem::path data;
};

// Builds the application; the main web view shows the own scheme's page.
TestApp make_app(shell::Builder builder = {});
std::filesystem::path temp_folder(const std::string& name);

}  // namespace shell_test
