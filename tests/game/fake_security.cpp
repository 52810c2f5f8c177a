// Stands in for the macOS `security` tool: generic passwords kept as files in
// $FAKE_SECURITY_DIR, every argument list appended to argv.log there.
// FAKE_SECURITY_FAULT selects a fault: "add" (the add fails), "mangle" (the
// add stores something else), "delete" (the delete leaves the item).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string dir() {
  const char* value = std::getenv("FAKE_SECURITY_DIR");
  return value ? value : ".";
}

std::string fault() {
  const char* value = std::getenv("FAKE_SECURITY_FAULT");
  return value ? value : "";
}

std::string item_path(const std::string& service, const std::string& account) {
  std::string name;
  const char* hex = "0123456789abcdef";
  for (unsigned char c : service + "\x1f" + account) {
    name += hex[c >> 4];
    name += hex[c & 15];
  }
  return dir() + "/item-" + name;
}

std::string option(const std::vector<std::string>& words, const std::string& flag) {
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == flag) return words[i + 1];
  }
  return {};
}

bool has(const std::vector<std::string>& words, const std::string& flag) {
  for (const auto& word : words) {
    if (word == flag) return true;
  }
  return false;
}

// Words of one interactive line: blanks separate, double quotes group,
// a backslash takes the next character as it is.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
      in_word = true;
    } else if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

int run(const std::vector<std::string>& words) {
  if (words.empty()) return 1;
  const std::string path = item_path(option(words, "-s"), option(words, "-a"));
  if (words[0] == "find-generic-password") {
    std::ifstream in(path, std::ios::binary);
    if (!in) return 44;
    std::string secret((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::cout << secret << "\n";
    return 0;
  }
  if (words[0] == "add-generic-password") {
    if (fault() == "add") return 1;
    if (!has(words, "-U") && std::ifstream(path)) return 45;
    std::string secret = option(words, "-w");
    if (fault() == "mangle") secret += "x";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << secret;
    return 0;
  }
  if (words[0] == "delete-generic-password") {
    if (fault() == "delete") return 0;
    return std::remove(path.c_str()) == 0 ? 0 : 44;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  {
    std::ofstream log(dir() + "/argv.log", std::ios::app);
    for (const auto& word : words) log << word << ' ';
    log << '\n';
  }
  if (words.size() == 1 && words[0] == "-i") {
    int status = 0;
    std::string line;
    while (std::getline(std::cin, line)) status = run(split(line));
    return status;
  }
  return run(words);
}
