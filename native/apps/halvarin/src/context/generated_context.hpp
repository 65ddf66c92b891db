// The desktop program's application context and the data it is built from.
#pragma once

#include "shell/access.hpp"
#include "shell/assets.hpp"
#include "shell/context.hpp"

namespace app_lib::context {

// Built once per process start, on the start-up's context thread.
shell::Context generated_context();

// The 19 permission manifests: the program's five plugins and the shell's
// facilities and plugins.
shell::ManifestMap build_manifests();
// The command access table resolved from the program's grants.
shell::AccessRecord build_access_record(const shell::ManifestMap& manifests);

// The embedded front end (written by the asset generator) and the default
// window icon's pixels (512 x 512 RGBA).
shell::AssetTable embedded_assets();
shell::Icon default_window_icon();

}  // namespace app_lib::context
