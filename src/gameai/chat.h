// What the in-game AI says in the game goes out as one tellraw console line: text cleaned of
// formatting codes, line breaks and invisible characters, Markdown reduced to chat text, cut into
// chat-sized pieces, and written as a JSON text component that is pure ASCII, so nothing a player
// or a model wrote can end the line or leave the JSON string.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::gameai {

// tellraw <target> {"text":"<label>","color":"aqua","extra":[{"text":"<text>","color":"<color>"}]}
// The target is "@a" or a player name the caller has validated.
std::string Tellraw(std::string_view target, std::string_view label, std::string_view text,
                    std::string_view color);
std::string CleanText(std::string_view text);
std::string JsonText(std::string_view text);
std::string MdLine(std::string_view line);
std::string Flat(std::string_view text);
std::pair<std::string, std::string> BreakAt(std::string_view text, std::size_t n);
// At most `max` messages of at most `width` characters; cut tells that text was left out.
std::pair<std::vector<std::string>, bool> Pack(std::string_view text, std::size_t width,
                                               std::size_t max);
std::pair<std::string, std::string> FitLine(std::string_view text, int room);
// Display lines (at most 16) for text shown after the label.
std::vector<std::string> Fit(std::string_view text, std::string_view label);

}  // namespace qv::gameai
