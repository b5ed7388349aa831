// The picture formats written, and the words and file names that name them.
// Free of Qt, so that the renderer can check its options before any library
// of the GUI is loaded.
#pragma once

#include <optional>
#include <string_view>

enum class TPictureFormat { Bmp, Png, Jpeg, Webp };

// The format a word names, without regard to case: "bmp", "png", "jpeg" or
// "jpg", "webp".
inline std::optional<TPictureFormat> PictureFormatOfWord(std::string_view word) {
    const auto is = [word](std::string_view name) {
        if (word.size() != name.size()) return false;
        for (size_t i = 0; i < word.size(); ++i) {
            const char c = word[i] >= 'A' && word[i] <= 'Z' ? char(word[i] - 'A' + 'a') : word[i];
            if (c != name[i]) return false;
        }
        return true;
    };
    if (is("bmp")) return TPictureFormat::Bmp;
    if (is("png")) return TPictureFormat::Png;
    if (is("jpeg") || is("jpg")) return TPictureFormat::Jpeg;
    if (is("webp")) return TPictureFormat::Webp;
    return std::nullopt;
}

// The format a file name's suffix names, without regard to case.
inline std::optional<TPictureFormat> PictureFormatOfName(std::string_view path) {
    const size_t dot = path.rfind('.');
    if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos)
        return std::nullopt;
    return PictureFormatOfWord(path.substr(dot + 1));
}
