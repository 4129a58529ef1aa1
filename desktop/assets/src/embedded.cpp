#include "assets/embedded.h"

#include <brotli/decode.h>

#include <cstdlib>
#include <vector>

namespace assets {

namespace generated {
extern const AssetTableData front_end;  // packed from the front end's export
extern const StoredImage window_icon;   // desktop/icons/icon.png, compressed
}  // namespace generated

const AssetTable& embedded_asset_table() {
  static const AssetTable table(generated::front_end);
  return table;
}

const RgbaImage& default_window_icon() {
  // Decoded once, on first use; until then the program holds only the compressed stream.
  static const std::vector<std::uint8_t> pixels = [] {
    const StoredImage& stored = generated::window_icon;
    std::vector<std::uint8_t> out(std::size_t{stored.width} * stored.height * 4);
    std::size_t size = out.size();
    if (BrotliDecoderDecompress(stored.compressed_size, stored.compressed, &size, out.data()) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        size != out.size()) {
      std::abort();  // the packer checked this stream when it wrote it
    }
    return out;
  }();
  static const RgbaImage image{generated::window_icon.width, generated::window_icon.height, pixels};
  return image;
}

}  // namespace assets
