// The page and the icon, compiled in from web/ at build time.
#pragma once

#include <string_view>

namespace tui::resources {

std::string_view page();
std::string_view icon();

}  // namespace tui::resources
