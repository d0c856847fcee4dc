// The page and the icon, compiled in from web/ at build time, each also as
// gzip (compressed once by the build, at its highest level).
#pragma once

#include <string_view>

namespace tui::resources {

std::string_view page();
std::string_view icon();
std::string_view pageGzip();
std::string_view iconGzip();

}  // namespace tui::resources
