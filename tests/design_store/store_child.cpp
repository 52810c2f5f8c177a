// A child process that installs and activates one release in a design store
// and kills itself with SIGKILL right after the `nth` time the store reports
// `step`, as a power cut or a killed program would stop it there.
//
//   store_child <storage root> <built-in folder> <manifest file> <archive file> <step> <nth>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "common/atomic_file.hpp"
#include "design/renderer_store.hpp"

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: store_child root builtin manifest archive step nth\n";
    return 2;
  }
  const std::string stop_at = argv[5];
  const int nth = std::stoi(argv[6]);
  int seen = 0;
  velgora::RendererStore store(argv[1], argv[2], [&](std::string_view step) {
    if (step == stop_at && ++seen == nth) ::kill(::getpid(), SIGKILL);
  });
  const velgora::Release release =
      store.install(velgora::ManifestBytes{velgora::read_file(argv[3])}, velgora::read_file(argv[4]));
  store.activate(release);
  return 0;
}
