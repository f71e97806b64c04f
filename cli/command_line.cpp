/*
 * Scans the raw arguments against the long names registered in the CLI11 app, stopping at the
 * first unknown or repeated option by throwing UsageError. Edit distance picks the name to
 * suggest.
 */
#include "cli/command_line.h"

#include <algorithm>
#include <numeric>
#include <set>

#include "frontend/text_parse.h"

namespace velko::cli {

using frontend::UsageError;

size_t EditDistance(std::string_view from, std::string_view to) {
  std::vector<size_t> row(to.size() + 1);
  std::iota(row.begin(), row.end(), size_t{0});
  for (size_t i = 1; i <= from.size(); ++i) {
    // Before row[j] is overwritten it still holds the previous row's value; diagonal carries that
    // row's j - 1 entry, so one row is enough. "--angel" to "--angle" costs 2, two substitutions.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= to.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (from[i - 1] == to[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[to.size()];
}

void CheckOptionNames(const CLI::App& app, const std::vector<std::string>& arguments) {
  std::vector<std::string> known;
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_lnames()) known.push_back("--" + name);
  }
  std::set<std::string> seen;
  for (const std::string& argument : arguments) {
    if (argument == "--") return;  // file names follow
    // Values, file names and short flags such as -q are passed over, so a repeated -q is not
    // caught here.
    if (argument.rfind("--", 0) != 0) continue;
    // Without '=', find gives npos and substr keeps the whole argument.
    const std::string name = argument.substr(0, argument.find('='));
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      std::string nearest;
      size_t best = 4;  // further than three edits is no longer a slip
      for (const std::string& candidate : known) {
        const size_t distance = EditDistance(name, candidate);
        // On a tie the earlier registered name stays.
        if (distance < best) {
          best = distance;
          nearest = candidate;
        }
      }
      throw UsageError("unknown option " + name + (nearest.empty() ? "" : " (did you mean " + nearest + "?)"));
    }
    const CLI::Option* option = app.get_option_no_throw(name);
    // Aliases share one name, so --center with --centre counts as given twice.
    const std::string canonical = option ? option->get_name() : name;
    if (!seen.insert(canonical).second) {
      const bool keyframed = canonical == "--angle" || canonical == "--radius" || canonical == "--center";
      throw UsageError(name + " is given twice: give it once" +
                       (keyframed ? std::string(", with all its keys (VALUE@FRAME,VALUE@FRAME)") : std::string()));
    }
  }
}

}  // namespace velko::cli
