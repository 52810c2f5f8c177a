/*
 * Builds small design folders for the overlay server tests. The tag goes into every file, so a
 * served body shows which design it came from.
 */
#pragma once

#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace velgora::testing {

// A design folder with the four core files (distinct content per `tag`).
inline void write_design(const TempDir& dir, const std::string& folder, const std::string& tag) {
  dir.write(folder + "/index.html", "<!doctype html><title>" + tag + "</title>");
  dir.write(folder + "/graphic.js", "// js " + tag);
  dir.write(folder + "/graphic.css", "/* css " + tag + " */");
  dir.write(folder + "/card-model.mjs", "export const tag = '" + tag + "';");
}

// Core names first, then the extras unchecked, so duplicates and forbidden names reach the server
// as given.
inline std::vector<std::string> with_core(std::vector<std::string> extra) {
  std::vector<std::string> names = {"index.html", "graphic.js", "graphic.css", "card-model.mjs"};
  names.insert(names.end(), extra.begin(), extra.end());
  return names;
}

}  // namespace velgora::testing
