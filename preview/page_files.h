// The page's files, compiled into the server (generated from preview/page/).
#pragma once

#include <string_view>
#include <vector>

namespace velko::preview {

struct PageFile {
  const char* route;  // "/", "/page.js", ...
  std::string_view content;
  const char* contentType;
};

const std::vector<PageFile>& PageFiles();

}  // namespace velko::preview
