// Finds the text of the script elements of an HTML page, as the browser's parser will see it.
// Pure function: safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace asset_pack {

// The text content of every `script` element of `html`, in document order, including empty
// ones. Comments and the raw text of style, title and textarea elements are skipped. Line
// breaks are normalised as the HTML parser does (CR LF and lone CR become LF), because the
// browser hashes the normalised text when it checks the page's policy.
std::vector<std::string> script_texts(std::string_view html);

}  // namespace asset_pack
