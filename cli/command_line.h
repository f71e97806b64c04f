// Checks of the option names on a command line, made before CLI11 parses it,
// so that its mistakes read as the user wrote them.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace velko::cli {

// Throws UsageError for an unknown option, naming the nearest known one
// ("--angel": did you mean --angle?), and for an option given twice.
void CheckOptionNames(const CLI::App& app, const std::vector<std::string>& arguments);

// How many single-character edits turn one text into the other.
size_t EditDistance(std::string_view from, std::string_view to);

}  // namespace velko::cli
