#include "common/digest.hpp"

#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <memory>
#include <vector>

#include "common/errors.hpp"

namespace velgora {

namespace {

std::string hex(const unsigned char* out, unsigned int length) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(HEX[out[i] >> 4]);
    text.push_back(HEX[out[i] & 0x0f]);
  }
  return text;
}

struct ContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

std::string sha(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw IoError("sha256 failed");
  }
  return hex(out.data(), length);
}

std::string sha_file(const std::filesystem::path& path, std::uintmax_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw IoError("cannot open " + path.string());
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) throw IoError("sha256 failed");
  // One buffer for the whole file, reused by every call on this thread.
  thread_local std::vector<char> buffer(1 << 17);
  std::uintmax_t total = 0;
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    total += got;
    if (total > limit) throw IoError("file too large: " + path.string());
    if (got && EVP_DigestUpdate(context.get(), buffer.data(), got) != 1) throw IoError("sha256 failed");
  }
  if (in.bad()) throw IoError("cannot read " + path.string());
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), out.data(), &length) != 1) throw IoError("sha256 failed");
  return hex(out.data(), length);
}

std::string canonical(const Json& value) {
  // nlohmann::json keeps object members in a std::map, so they are already in
  // byte order of their keys; its compact dump writes exactly the escapes the
  // canonical form allows. Invalid UTF-8 throws rather than being rewritten.
  try {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    throw ParseError(std::string("not canonicalisable: ") + e.what());
  }
}

namespace {

Json to_sorted(const OrderedJson& value) {
  switch (value.type()) {
    case OrderedJson::value_t::object: {
      Json out = Json::object();
      for (const auto& [key, item] : value.items()) out[key] = to_sorted(item);
      return out;
    }
    case OrderedJson::value_t::array: {
      Json out = Json::array();
      for (const auto& item : value) out.push_back(to_sorted(item));
      return out;
    }
    case OrderedJson::value_t::string:
      return value.get<std::string>();
    case OrderedJson::value_t::boolean:
      return value.get<bool>();
    case OrderedJson::value_t::number_integer:
      return value.get<std::int64_t>();
    case OrderedJson::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case OrderedJson::value_t::number_float:
      return value.get<double>();
    case OrderedJson::value_t::null:
    default:
      return nullptr;
  }
}

}  // namespace

std::string canonical(const OrderedJson& value) { return canonical(to_sorted(value)); }

}  // namespace velgora
