#include "assets/embedded.h"

namespace pellix::assets {

namespace generated {
extern const AssetTableData front_end;    // packed from the front end's export
extern const RgbaImage window_icon;       // desktop/icons/icon.png
}  // namespace generated

const AssetTable& embedded_asset_table() {
  static const AssetTable table(generated::front_end);
  return table;
}

const RgbaImage& default_window_icon() { return generated::window_icon; }

}  // namespace pellix::assets
