// pellix-asset-pack: turns the front end's static export into a generated C++ source holding the
// compiled asset table (brotli-compressed files in a perfect-hash map, the SHA-256 hashes of
// every script file and of each page's inline scripts), and turns the product icon into
// brotli-compressed RGBA pixels.
//
//   pellix-asset-pack table --symbol NAME [--depfile FILE] EXPORT_DIR OUTPUT.cpp
//   pellix-asset-pack icon --symbol NAME ICON.png OUTPUT.cpp
//
// The generated source defines `const assets::AssetTableData assets::generated::NAME`
// (or a `StoredImage` for the icon). The tool checks the table's invariants before writing and
// exits with status 1, naming the fault, when one does not hold.
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "assets/perfect_hash.h"
#include "html_scripts.h"
#include "phf_builder.h"

namespace fs = std::filesystem;

namespace {

constexpr int kBrotliQuality = 11;
constexpr int kBrotliWindow = 22;

struct Failure {
  std::string message;
};

struct ExportFile {
  std::string key;
  std::string bytes;
  std::string compressed;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure{"cannot read " + path.string()};
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::string compress(const std::string& bytes, const std::string& key) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t out_size = out.size();
  if (!BrotliEncoderCompress(kBrotliQuality, kBrotliWindow, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &out_size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw Failure{"brotli cannot compress " + key};
  }
  out.resize(out_size);
  return out;
}

bool decompresses_to(const std::string& compressed, const std::string& original) {
  std::string out(original.size(), '\0');
  std::size_t out_size = out.size();
  return BrotliDecoderDecompress(
             compressed.size(), reinterpret_cast<const std::uint8_t*>(compressed.data()), &out_size,
             reinterpret_cast<std::uint8_t*>(out.data())) == BROTLI_DECODER_RESULT_SUCCESS &&
         out_size == original.size() && out == original;
}

// "'sha256-" + base64 of the SHA-256 digest + "'".
std::string script_hash(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (!EVP_Digest(text.data(), text.size(), digest, &digest_size, EVP_sha256(), nullptr)) {
    throw Failure{"SHA-256 failed"};
  }
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(digest_size));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c == '?' || c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"sv";
}

void write_bytes(std::ostream& out, const std::string& name, std::string_view bytes) {
  out << "constexpr std::uint8_t " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out << "\n   ";
    out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  out << "\n};\n";
}

void write_pairs(std::ostream& out, const std::string& name,
                 const asset_pack::PerfectHashMap& map) {
  if (map.pairs.empty()) return;
  out << "constexpr assets::Displacement " << name << "[] = {";
  for (std::size_t i = 0; i < map.pairs.size(); ++i) {
    out << (i % 6 == 0 ? "\n    " : " ") << '{' << map.pairs[i].d1 << ", " << map.pairs[i].d2
        << "},";
  }
  out << "\n};\n";
}

std::string span_of(const std::string& name, bool empty) { return empty ? "{}" : name; }

void write_if_changed(const fs::path& path, const std::string& text) {
  std::error_code ec;
  if (fs::exists(path, ec)) {
    try {
      if (read_file(path) == text) {
        fs::last_write_time(path, fs::file_time_type::clock::now(), ec);
        return;
      }
    } catch (const Failure&) {
    }
  }
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw Failure{"cannot write " + tmp.string()};
  }
  fs::rename(tmp, path);
}

std::string depfile_path(const fs::path& p) {
  std::string out;
  for (char c : p.string()) {
    if (c == ' ' || c == '#') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

int pack_table(const std::string& symbol, const fs::path& export_dir, const fs::path& output,
               const std::optional<fs::path>& depfile) {
  if (!fs::is_directory(export_dir)) throw Failure{export_dir.string() + " is not a directory"};
  std::vector<ExportFile> files;
  std::vector<fs::path> inputs{export_dir};
  for (auto it = fs::recursive_directory_iterator(export_dir);
       it != fs::recursive_directory_iterator(); ++it) {
    inputs.push_back(it->path());
    if (it->is_directory()) continue;
    if (!it->is_regular_file()) throw Failure{it->path().string() + " is not a regular file"};
    std::string key;
    for (const auto& part : fs::relative(it->path(), export_dir)) key += "/" + part.string();
    files.push_back({std::move(key), read_file(it->path()), {}});
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.key < b.key; });

  std::vector<std::string> keys, global_hashes, page_keys;
  std::vector<std::vector<std::string>> page_hashes;
  std::size_t js_files = 0, html_files = 0;
  for (auto& f : files) {
    f.compressed = compress(f.bytes, f.key);
    keys.push_back(f.key);
    if (ends_with(f.key, ".js")) {
      ++js_files;
      global_hashes.push_back(script_hash(f.bytes));
    }
    if (ends_with(f.key, ".html")) {
      ++html_files;
      page_keys.push_back(f.key);
      auto& hashes = page_hashes.emplace_back();
      for (const auto& text : asset_pack::script_texts(f.bytes)) {
        if (!text.empty()) hashes.push_back(script_hash(text));
      }
    }
  }

  const auto assets_map = asset_pack::build_perfect_hash(keys);
  const auto pages_map = asset_pack::build_perfect_hash(page_keys);
  if (!assets_map || !pages_map) throw Failure{"no perfect hash found for the export's keys"};

  // The invariants of the table: every file is one entry and decompresses to itself; one hash
  // per script file; one hash list per page; every key lands on its own entry.
  if (assets_map->order.size() != files.size())
    throw Failure{"asset count does not match the export"};
  for (const auto& f : files) {
    if (!decompresses_to(f.compressed, f.bytes))
      throw Failure{f.key + " does not decompress to itself"};
  }
  if (global_hashes.size() != js_files)
    throw Failure{"script hash count does not match the scripts"};
  if (pages_map->order.size() != html_files || page_hashes.size() != html_files) {
    throw Failure{"page hash lists do not match the pages"};
  }
  for (std::size_t slot = 0; slot < assets_map->order.size(); ++slot) {
    const auto& key = keys[assets_map->order[slot]];
    if (assets::lookup_index(key, assets_map->seed, assets_map->pairs, keys.size()) != slot) {
      throw Failure{key + " does not land on its own entry"};
    }
  }
  for (std::size_t slot = 0; slot < pages_map->order.size(); ++slot) {
    const auto& key = page_keys[pages_map->order[slot]];
    if (assets::lookup_index(key, pages_map->seed, pages_map->pairs, page_keys.size()) != slot) {
      throw Failure{key + " does not land on its own page entry"};
    }
  }

  std::ostringstream out;
  out << "// Generated by pellix-asset-pack from the front end's export. Do not edit.\n"
         "#include <cstdint>\n#include <string_view>\n\n#include \"assets/asset_table_data.h\"\n\n"
         "namespace {\nusing namespace std::string_view_literals;\n\n";
  for (std::size_t i = 0; i < files.size(); ++i)
    write_bytes(out, "kFile" + std::to_string(i), files[i].compressed);
  write_pairs(out, "kAssetPairs", *assets_map);
  if (!files.empty()) {
    out << "constexpr assets::StoredAsset kAssets[] = {\n";
    for (std::size_t slot : assets_map->order) {
      const auto& f = files[slot];
      out << "    {" << cpp_string(f.key) << ", kFile" << slot << ", sizeof kFile" << slot << ", "
          << f.bytes.size() << "},\n";
    }
    out << "};\n";
  }
  if (!global_hashes.empty()) {
    out << "constexpr std::string_view kGlobalHashes[] = {\n";
    for (const auto& h : global_hashes) out << "    " << cpp_string(h) << ",\n";
    out << "};\n";
  }
  for (std::size_t i = 0; i < page_hashes.size(); ++i) {
    if (page_hashes[i].empty()) continue;
    out << "constexpr std::string_view kPage" << i << "[] = {\n";
    for (const auto& h : page_hashes[i]) out << "    " << cpp_string(h) << ",\n";
    out << "};\n";
  }
  write_pairs(out, "kPagePairs", *pages_map);
  if (!page_keys.empty()) {
    out << "constexpr assets::PageScripts kPages[] = {\n";
    for (std::size_t slot : pages_map->order) {
      out << "    {" << cpp_string(page_keys[slot]) << ", "
          << span_of("kPage" + std::to_string(slot), page_hashes[slot].empty()) << "},\n";
    }
    out << "};\n";
  }
  out << "\n}  // namespace\n\nnamespace assets::generated {\n\n"
      << "extern const AssetTableData " << symbol << ";\n"
      << "const AssetTableData " << symbol << "{\n"
      << "    " << assets_map->seed << "ULL, " << span_of("kAssetPairs", assets_map->pairs.empty())
      << ", " << span_of("kAssets", files.empty()) << ",\n"
      << "    " << span_of("kGlobalHashes", global_hashes.empty()) << ",\n"
      << "    " << pages_map->seed << "ULL, " << span_of("kPagePairs", pages_map->pairs.empty())
      << ", " << span_of("kPages", page_keys.empty())
      << ",\n};\n\n}  // namespace assets::generated\n";
  write_if_changed(output, out.str());

  if (depfile) {
    std::ostringstream dep;
    dep << depfile_path(fs::absolute(output)) << ":";
    for (const auto& p : inputs) dep << " \\\n  " << depfile_path(fs::absolute(p));
    dep << "\n";
    write_if_changed(*depfile, dep.str());
  }
  return 0;
}

int pack_icon(const std::string& symbol, const fs::path& png_path, const fs::path& output) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, png_path.c_str())) {
    throw Failure{png_path.string() + ": " + image.message};
  }
  image.format = PNG_FORMAT_RGBA;
  std::string pixels(PNG_IMAGE_SIZE(image), '\0');
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    throw Failure{png_path.string() + ": " + image.message};
  }
  // The pixels are stored compressed; the program decodes them once, on first use.
  const std::string compressed = compress(pixels, png_path.filename().string());
  if (!decompresses_to(compressed, pixels))
    throw Failure{png_path.string() + " does not decompress to itself"};
  std::ostringstream out;
  out << "// Generated by pellix-asset-pack from " << png_path.filename().string()
      << ". Do not edit.\n"
      << "#include <cstdint>\n\n#include \"assets/asset_table_data.h\"\n\nnamespace {\n";
  write_bytes(out, "kPixels", compressed);
  out << "}  // namespace\n\nnamespace assets::generated {\n\n"
      << "extern const StoredImage " << symbol << ";\n"
      << "const StoredImage " << symbol << "{" << image.width << ", " << image.height
      << ", kPixels, sizeof kPixels};\n\n"
      << "}  // namespace assets::generated\n";
  write_if_changed(output, out.str());
  return 0;
}

int usage() {
  std::cerr
      << "usage: pellix-asset-pack table --symbol NAME [--depfile FILE] EXPORT_DIR OUTPUT.cpp\n"
         "       pellix-asset-pack icon --symbol NAME ICON.png OUTPUT.cpp\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  std::string symbol;
  std::optional<fs::path> depfile;
  std::vector<std::string> positional;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--symbol" && i + 1 < argc) {
      symbol = argv[++i];
    } else if (arg == "--depfile" && i + 1 < argc) {
      depfile = fs::path(argv[++i]);
    } else {
      positional.push_back(arg);
    }
  }
  if (symbol.empty() || positional.size() != 2) return usage();
  try {
    if (mode == "table") return pack_table(symbol, positional[0], positional[1], depfile);
    if (mode == "icon") return pack_icon(symbol, positional[0], positional[1]);
    return usage();
  } catch (const Failure& f) {
    std::cerr << "pellix-asset-pack: " << f.message << "\n";
  } catch (const std::exception& e) {
    std::cerr << "pellix-asset-pack: " << e.what() << "\n";
  }
  return 1;
}
