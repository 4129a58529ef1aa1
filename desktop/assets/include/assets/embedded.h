// The front end and the default window icon as compiled into this program (target
// pellix_assets). Both are constant data: safe from any thread.
#pragma once

#include "assets/asset_table.h"
#include "assets/asset_table_data.h"

namespace assets {

// The table packed from the front end's export at build time.
const AssetTable& embedded_asset_table();

// The windows' default icon: 256 x 256 RGBA pixels (262,144 bytes), rows from the top. Stored
// compressed; the first call decodes it (thread-safe), later calls return the same image.
const RgbaImage& default_window_icon();

}  // namespace assets
