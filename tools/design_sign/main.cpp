// velgora-design-sign: the club's side of signed design releases.
//
//   velgora-design-sign keygen SECRET_FILE
//       makes a key pair: the secret key into SECRET_FILE (created new, owner
//       read and write only, never inside a git work tree), the public key
//       (what the build's VELGORA_DESIGN_KEYS takes) on standard output
//   velgora-design-sign public SECRET_FILE
//       prints the public key of a secret key file
//   velgora-design-sign sign SECRET_FILE MANIFEST [SIGNATURE_FILE]
//       validates MANIFEST (current.json as it will be published) and writes
//       its signature to SIGNATURE_FILE, MANIFEST.sig by default
//   velgora-design-sign verify KEYS MANIFEST [SIGNATURE_FILE]
//       checks the signature against KEYS (one key, or two separated by ",")
//
// Exit status: 0 done, 1 refused (a signature that does not verify, a file
// that is not what it should be), 2 wrong usage.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/errors.hpp"
#include "design/release_signature.hpp"
#include "design/renderer_release.hpp"

namespace fs = std::filesystem;
using namespace velgora;

namespace {

int usage() {
  std::cerr << "usage: velgora-design-sign keygen SECRET_FILE\n"
               "       velgora-design-sign public SECRET_FILE\n"
               "       velgora-design-sign sign SECRET_FILE MANIFEST [SIGNATURE_FILE]\n"
               "       velgora-design-sign verify KEYS MANIFEST [SIGNATURE_FILE]\n";
  return 2;
}

struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A secret key belongs off the web server and out of every repository.
void refuse_inside_work_tree(const fs::path& file) {
  for (fs::path folder = fs::absolute(file).parent_path();; folder = folder.parent_path()) {
    std::error_code ignored;
    if (fs::exists(folder / ".git", ignored)) {
      throw Refused("refusing to write a secret key inside the git work tree at " + folder.string());
    }
    if (folder == folder.parent_path()) break;
  }
}

void write_secret(const fs::path& file, const std::string& text) {
  refuse_inside_work_tree(file);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
  if (fd < 0) throw Refused("cannot create " + file.string() + ": " + std::strerror(errno));
  // The mode is the owner's alone whatever the umask said.
  bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 &&
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(file.c_str());
    throw Refused("cannot write " + file.string());
  }
}

ed25519::Seed read_secret(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) throw Refused("cannot read " + file.string());
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    throw Refused(file.string() + " is readable by others; chmod 600 it first");
  }
  return parse_secret_key(read_file(file, 65));
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  const std::string& command = args[0];
  if (command == "keygen" && args.size() == 2) {
    const ed25519::Seed seed = ed25519::random_seed();
    write_secret(args[1], secret_key_text(seed));
    std::cout << key_text(ed25519::public_key(seed)) << std::endl;
    return 0;
  }
  if (command == "public" && args.size() == 2) {
    std::cout << key_text(ed25519::public_key(read_secret(args[1]))) << std::endl;
    return 0;
  }
  if ((command == "sign" || command == "verify") && (args.size() == 3 || args.size() == 4)) {
    const fs::path manifest_file = args[2];
    const fs::path signature_file = args.size() == 4 ? fs::path(args[3]) : fs::path(args[2] + SIGNATURE_SUFFIX);
    const Json checked = manifest(ManifestBytes{read_file(manifest_file, MAX_MANIFEST + 1)});
    if (command == "sign") {
      write_file_atomic(signature_file, sign_manifest(read_secret(args[1]), checked));
      std::cout << "signed " << checked.at("revision").get<std::string>() << " (serial "
                << checked.at("serial").get<std::int64_t>() << "): " << signature_file.string() << std::endl;
      return 0;
    }
    const DesignKeys keys = parse_design_keys(args[1]);
    verify_manifest(keys, checked, read_file(signature_file, SIGNATURE_SIZE + 1));
    std::cout << "verified " << checked.at("revision").get<std::string>() << std::endl;
    return 0;
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& error) {
    std::cerr << "velgora-design-sign: " << error.what() << std::endl;
    return 1;
  }
}
