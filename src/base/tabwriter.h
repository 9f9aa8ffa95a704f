// Aligned columns for command-line tables, with the semantics of Go's
// text/tabwriter (no flags): a cell is text ended by '\t' (or '\v'); the last
// text of a line ends the line and belongs to no column. A column block is a
// run of consecutive lines that all have a cell in that column; within a
// block the column is as wide as its widest cell plus the padding (at least
// the minimum width). Widths count code points. A line of a single cell (or
// '\f') ends every block. Text is buffered until then or until flush().
// Go's escape byte (0xff) has no special meaning here.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"

namespace tv {

class TabWriter {
 public:
  // `pad_char` '\t' pads with tabs to multiples of `tab_width`; any other
  // character pads cell by cell. `out` must outlive the writer.
  TabWriter(std::ostream& out, std::size_t min_width, std::size_t tab_width, std::size_t padding, char pad_char);

  void write(std::string_view text);
  template <class... A>
  void print(fmt::format_string<A...> f, A&&... args) {
    write(fmt::format(f, std::forward<A>(args)...));
  }
  // Writes out everything buffered (a last line without '\n' stays without
  // one) and flushes the stream; reports a failed stream.
  Error flush();

 private:
  struct Cell {
    std::size_t size = 0;   // bytes
    std::size_t width = 0;  // code points
    bool htab = false;      // ended by '\t'
  };
  std::size_t terminateCell(bool htab);
  void flushBuffered();
  std::size_t format(std::size_t pos, std::size_t line0, std::size_t line1);
  std::size_t writeLines(std::size_t pos, std::size_t line0, std::size_t line1);
  void writePadding(std::size_t text_width, std::size_t cell_width);

  std::ostream& out_;
  const std::size_t min_width_, tab_width_, padding_;
  const char pad_char_;
  std::string buf_;       // text of the buffered cells
  std::size_t cell_start_ = 0;  // where the open cell begins in buf_
  std::vector<std::vector<Cell>> lines_{1};
  std::vector<std::size_t> widths_;  // widths of the columns being formatted
  std::string formatted_;            // the block being formatted, written out at its end
};

// The writer of every command-line table: minimum width 2, tab width 4,
// padding 2, filled with spaces.
TabWriter newTabWriter(std::ostream& out);

}  // namespace tv
