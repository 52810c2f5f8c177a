// Rewrites the identity file of the storage root given as its argument, over
// and over, until it is killed: once in a compact layout through the atomic
// writer, then back in the program's own layout by constructing the adapter.
// Writes one byte to its output after the first round.
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "common/atomic_file.hpp"
#include "obs/obs_adapter.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::filesystem::path root = argv[1];
  const velgora::Json identity = velgora::ObsAdapter(root, "http://127.0.0.1:1/").identity();
  for (bool first = true;; first = false) {
    velgora::write_file_atomic(root / velgora::ObsAdapter::IDENTITY_FILE, velgora::dump_utf8(identity));
    velgora::ObsAdapter again(root, "http://127.0.0.1:1/");
    if (again.identity() != identity) return 3;
    if (first && ::write(STDOUT_FILENO, "r", 1) != 1) return 4;
  }
}
