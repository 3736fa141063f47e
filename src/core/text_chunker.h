#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::TextChunker {

// Cuts `text` into pieces of at most `size` user-perceived characters (at least 1), keeping
// whole lines together where they fit. No piece is empty; a cut never splits a character.
std::vector<std::string> chunks(std::string_view text, long long size);

// The number of user-perceived characters (grapheme clusters) in UTF-8 text.
std::size_t length(std::string_view text);

}  // namespace quillora::TextChunker
