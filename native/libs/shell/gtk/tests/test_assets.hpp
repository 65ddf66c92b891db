// The test front end (tests/data/frontend), embedded by the asset generator.
#pragma once

#include "shell/assets.hpp"

namespace shell_gtk_test {

shell::AssetTable embedded_assets();

inline const shell::AssetTable& assets() {
  static const shell::AssetTable table = embedded_assets();
  return table;
}

}  // namespace shell_gtk_test
