// Build-time packer for the launcher's embedded files.
//
//   asset-pack table  <folder> <out.cpp> <function>   every file of <folder> as a Brotli-compressed
//                                                      entry keyed "/" + relative path
//   asset-pack script <in.js>  <out.cpp> <function>   an injected script with its CSP hash source
//   asset-pack ico    <out.ico> <png>...               an icon file whose entries are the PNGs
//   as-is
//
// Output is reproducible: entries sorted bytewise by key, no time stamps.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  out = buffer.str();
  return static_cast<bool>(in) || in.eof();
}

// Writes only when the content differs, so an unchanged output does not trigger a rebuild.
bool write_file(const fs::path& path, const std::string& content) {
  std::string old;
  if (read_file(path, old) && old == content) return true;
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) return false;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  return !ec;
}

std::string content_type_for(const std::string& key) {
  struct Kind {
    const char* ext;
    const char* type;
  };
  static const Kind kinds[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".webp", "image/webp"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".json", "application/json"},
  };
  std::string lower = key;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const Kind& k : kinds) {
    std::string ext = k.ext;
    if (lower.size() >= ext.size() &&
        lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0)
      return k.type;
  }
  return "application/octet-stream";
}

BrotliEncoderMode mode_for(const std::string& type) {
  if (type.rfind("text/", 0) == 0 || type == "image/svg+xml" || type == "application/json")
    return BROTLI_MODE_TEXT;
  if (type.rfind("font/", 0) == 0) return BROTLI_MODE_FONT;
  return BROTLI_MODE_GENERIC;
}

bool compress(const std::string& in, BrotliEncoderMode mode, std::string& out) {
  size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) size = in.size() + 1024;
  out.assign(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    return false;
  out.resize(size);
  return true;
}

// A C++ string literal for text (keys and types are plain ASCII, but escape anyway).
std::string c_literal(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void append_bytes(std::string& out, const std::string& bytes) {
  char buf[8];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%u,", static_cast<unsigned char>(bytes[i]));
    out += buf;
    if (i % 24 == 23) out += '\n';
  }
}

// Splits "a::b::name" into the namespace part and the function name.
void split_name(const std::string& full, std::string& ns, std::string& name) {
  auto pos = full.rfind("::");
  if (pos == std::string::npos) {
    ns = "qelvo::shell";
    name = full;
  } else {
    ns = full.substr(0, pos);
    name = full.substr(pos + 2);
  }
}

int pack_table(const fs::path& root, const fs::path& out_path, const std::string& function) {
  struct File {
    std::string key;
    fs::path path;
  };
  std::vector<File> files;
  std::error_code ec;
  if (fs::is_directory(root, ec)) {
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      std::string rel = fs::relative(it->path(), root, ec).generic_string();
      if (ec) break;
      files.push_back({"/" + rel, it->path()});
    }
    if (ec) {
      std::cerr << "asset-pack: cannot list " << root << ": " << ec.message() << "\n";
      return 1;
    }
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });

  std::string ns, name;
  split_name(function, ns, name);
  std::string src =
      "// Generated by asset-pack from the files of one folder; do not edit.\n"
      "#include \"desktop/shell/assets.hpp\"\n\nnamespace {\n";
  std::string entries;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string raw, packed;
    if (!read_file(files[i].path, raw)) {
      std::cerr << "asset-pack: cannot read " << files[i].path << "\n";
      return 1;
    }
    std::string type = content_type_for(files[i].key);
    if (!compress(raw, mode_for(type), packed)) {
      std::cerr << "asset-pack: cannot compress " << files[i].path << "\n";
      return 1;
    }
    src += "// " + files[i].key + "\nconst unsigned char blob" + std::to_string(i) + "[] = {\n";
    append_bytes(src, packed);
    src += "};\n";
    entries += "    {" + c_literal(files[i].key) + ", " + c_literal(type) + ", blob" +
               std::to_string(i) + ", sizeof blob" + std::to_string(i) + ", " +
               std::to_string(raw.size()) + "u},\n";
  }
  if (files.empty()) {
    src += "}  // namespace\n\nnamespace " + ns + " {\nconst AssetTable& " + name +
           "() {\n  static const AssetTable table{};\n  return table;\n}\n}  // namespace " + ns +
           "\n";
  } else {
    src += "const qelvo::shell::AssetEntry entries[] = {\n" + entries + "};\n}  // namespace\n\n";
    src += "namespace " + ns + " {\nconst AssetTable& " + name +
           "() {\n  static const AssetTable table{std::span<const AssetEntry>(entries)};\n"
           "  return table;\n}\n}  // namespace " +
           ns + "\n";
  }
  if (!write_file(out_path, src)) {
    std::cerr << "asset-pack: cannot write " << out_path << "\n";
    return 1;
  }
  return 0;
}

std::string sha256_base64(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
  b64.resize(static_cast<size_t>(n));
  return b64;
}

int pack_script(const fs::path& in_path, const fs::path& out_path, const std::string& function) {
  std::string text;
  if (!read_file(in_path, text)) {
    std::cerr << "asset-pack: cannot read " << in_path << "\n";
    return 1;
  }
  std::string ns, name;
  split_name(function, ns, name);
  std::string src =
      "// Generated by asset-pack from an injected script; do not edit.\n"
      "#include \"desktop/shell/init_script.hpp\"\n\nnamespace {\nconst char text[] = {\n";
  append_bytes(src, text);
  src += "0};\n}  // namespace\n\nnamespace " + ns + " {\nconst InitScript& " + name +
         "() {\n  static const InitScript script{std::string_view(text, " +
         std::to_string(text.size()) + "u), " + c_literal("'sha256-" + sha256_base64(text) + "'") +
         "};\n  return script;\n}\n}  // namespace " + ns + "\n";
  if (!write_file(out_path, src)) {
    std::cerr << "asset-pack: cannot write " << out_path << "\n";
    return 1;
  }
  return 0;
}

void put16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

int pack_ico(const fs::path& out_path, const std::vector<fs::path>& pngs) {
  std::string header, data;
  put16(header, 0);
  put16(header, 1);
  put16(header, static_cast<unsigned>(pngs.size()));
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(pngs.size());
  for (const fs::path& p : pngs) {
    std::string png;
    if (!read_file(p, png) || png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
        png.compare(12, 4, "IHDR") != 0) {
      std::cerr << "asset-pack: not a PNG: " << p << "\n";
      return 1;
    }
    auto be32 = [&](size_t at) {
      return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
             (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
    };
    uint32_t w = be32(16), h = be32(20);
    if (w == 0 || h == 0 || w > 256 || h > 256) {
      std::cerr << "asset-pack: icon image size out of range: " << p << "\n";
      return 1;
    }
    header += static_cast<char>(w == 256 ? 0 : w);
    header += static_cast<char>(h == 256 ? 0 : h);
    header += '\0';     // no palette
    header += '\0';     // reserved
    put16(header, 1);   // colour planes
    put16(header, 32);  // bits per pixel
    put32(header, static_cast<uint32_t>(png.size()));
    put32(header, offset);
    offset += static_cast<uint32_t>(png.size());
    data += png;
  }
  if (!write_file(out_path, header + data)) {
    std::cerr << "asset-pack: cannot write " << out_path << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "table") return pack_table(args[1], args[2], args[3]);
  if (args.size() == 4 && args[0] == "script") return pack_script(args[1], args[2], args[3]);
  if (args.size() >= 3 && args[0] == "ico")
    return pack_ico(args[1], std::vector<fs::path>(args.begin() + 2, args.end()));
  std::cerr << "usage: asset-pack table <folder> <out.cpp> <function>\n"
               "       asset-pack script <in.js> <out.cpp> <function>\n"
               "       asset-pack ico <out.ico> <png>...\n";
  return 2;
}
