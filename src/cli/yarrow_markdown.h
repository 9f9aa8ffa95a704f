// The gateway agent's terminal rendering: a model's Markdown answer made safe
// for a console (every escape sequence and control byte removed) and turned
// into styled text over a line-based subset of Markdown (fences, pipe tables,
// headings, list items; inside lines backslash escapes, inline code, links,
// bold and italic). The subset is our own and differs from CommonMark:
// emphasis markers need no word boundaries, so snake_case_name shows "case" in
// italics. Also the cell measure that the banner, the palette and the line
// editor align with. Pure functions without state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tv::cli {

// SGR styles of the chat client.
inline constexpr std::string_view kStyleReset = "\x1b[0m";
inline constexpr std::string_view kStyleBold = "\x1b[1m";
inline constexpr std::string_view kStyleItalic = "\x1b[3m";
inline constexpr std::string_view kStyleHeading = "\x1b[1;36m";
inline constexpr std::string_view kStyleRed = "\x1b[31m";
inline constexpr std::string_view kStyleGreen = "\x1b[32m";
inline constexpr std::string_view kStyleYellow = "\x1b[33m";
inline constexpr std::string_view kStyleMagenta = "\x1b[35m";
inline constexpr std::string_view kStyleCyan = "\x1b[36m";
inline constexpr std::string_view kStyleDefault = "\x1b[39m";
inline constexpr std::string_view kStyleGrey = "\x1b[90m";

// The whole pass: line ends made LF, terminal controls removed, blocks and
// inline spans styled.
std::string renderYarrowMarkdown(std::string_view text);

// Drops escape sequences (CSI, OSC, DCS, PM, APC, two-byte escapes), every
// C0 control but TAB and LF, DEL and the C1 controls; invalid UTF-8 bytes
// become U+FFFD.
std::string stripTerminalControls(std::string_view text);
// A model's text as the chat view shows it, before any styling: CR LF and a
// lone CR made LF, then stripTerminalControls.
std::string terminalSafeText(std::string_view text);
// The position after the escape sequence whose ESC sits just before `pos`.
size_t skipTerminalEscape(std::string_view text, size_t pos);

std::vector<std::string> renderYarrowBlocks(const std::vector<std::string>& lines);
std::string renderYarrowInline(std::string_view text);

bool isMarkdownFence(std::string_view line);
bool markdownHeadingText(std::string_view line, std::string& text);
bool markdownListItem(std::string_view line, std::string& prefix, std::string& rest);
bool markdownTableRow(std::string_view line, std::vector<std::string>& cells);
bool isMarkdownTableRule(std::string_view line, size_t cells);
std::vector<std::string> renderYarrowTable(const std::vector<std::vector<std::string>>& rows);

// Terminal cells of a text (wide East Asian and emoji 2, joiners and
// combining marks 0, everything else, ESC included, 1).
int cellWidth(std::string_view text);
int runeCellWidth(char32_t cp);
// The text followed by blanks up to n cells.
std::string padRight(std::string_view text, int n);
// The text without SGR (and other ESC) sequences, for measuring styled text.
std::string stripSGR(std::string_view text);

}  // namespace tv::cli
