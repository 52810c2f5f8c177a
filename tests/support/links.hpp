#pragma once

#include <filesystem>

namespace velgora::testing {

// Makes `link` a symbolic link to `target` (a folder or a file; it may not
// exist). A Windows program under Wine cannot make one, so there it is made
// on the Unix side, which Wine shows as a reparse point, as Windows shows a
// junction.
void make_link(const std::filesystem::path& target, const std::filesystem::path& link);

// Whether `path` itself is a link (any reparse point on Windows), checked
// without the program's own code and without following it.
bool is_link(const std::filesystem::path& path);

// Wine hides a link whose target is gone; Windows and POSIX list it.
bool dangling_links_visible();

// Wine shows a link to a file as the file itself (only links to folders as
// reparse points); Windows and POSIX show it as a link.
bool file_links_visible();

}  // namespace velgora::testing
