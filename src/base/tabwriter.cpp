/*
 * Buffers text as cells grouped into lines and lays out a whole block at once, because a column's
 * width is known only after its last line. write() cuts the cells, terminateCell() measures them,
 * and flushBuffered() runs format(), which recurses one column deeper per level and hands line
 * ranges to writeLines(). The byte offset pos is threaded through those calls, so lines must be
 * emitted strictly in order.
 */
#include "base/tabwriter.h"

#include "base/text.h"

namespace tv {

TabWriter::TabWriter(std::ostream& out, std::size_t min_width, std::size_t tab_width, std::size_t padding,
                     char pad_char)
    : out_(out), min_width_(min_width), tab_width_(tab_width), padding_(padding), pad_char_(pad_char) {}

TabWriter newTabWriter(std::ostream& out) { return TabWriter(out, 2, 4, 2, ' '); }

void TabWriter::write(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch != '\t' && ch != '\v' && ch != '\n' && ch != '\f') continue;
    buf_.append(text.substr(n, i - n));
    n = i + 1;
    std::size_t ncells = terminateCell(ch == '\t');
    if (ch == '\n' || ch == '\f') {
      lines_.emplace_back();
      // A one-cell line ends every column block above it, so what is
      // buffered can be written out now.
      if (ch == '\f' || ncells == 1) flushBuffered();
    }
  }
  // Text after the last terminator stays an open cell, which the next write() may continue.
  buf_.append(text.substr(n));
}

std::size_t TabWriter::terminateCell(bool htab) {
  Cell c;
  c.size = buf_.size() - cell_start_;
  c.width = runeCount(std::string_view(buf_).substr(cell_start_));
  c.htab = htab;
  cell_start_ = buf_.size();
  lines_.back().push_back(c);
  return lines_.back().size();
}

void TabWriter::flushBuffered() {
  if (buf_.size() > cell_start_) terminateCell(false);
  format(0, 0, lines_.size());
  // One write for the whole block, not two stream calls per cell.
  out_.write(formatted_.data(), static_cast<std::streamsize>(formatted_.size()));
  formatted_.clear();
  buf_.clear();
  cell_start_ = 0;
  lines_.assign(1, {});
  widths_.clear();
}

Error TabWriter::flush() {
  flushBuffered();
  out_.flush();
  if (!out_) return Error("write table: output stream failed");
  return Error();
}

std::size_t TabWriter::format(std::size_t pos, std::size_t line0, std::size_t line1) {
  const std::size_t column = widths_.size();
  for (std::size_t self = line0; self < line1; ++self) {
    // The last cell of a line belongs to no column, hence the + 1.
    if (column + 1 >= lines_[self].size()) continue;
    // This line has a cell in this column: a block begins here.
    pos = writeLines(pos, line0, self);
    line0 = self;
    std::size_t width = min_width_;
    for (; self < line1; ++self) {
      const auto& line = lines_[self];
      if (column + 1 >= line.size()) break;
      // With minimum 2 and padding 2, cells "a" and "bbb" give max(2, 1+2, 3+2) = 5, so they get 4
      // and 2 spaces.
      width = std::max(width, line[column].width + padding_);
    }
    widths_.push_back(width);
    pos = format(pos, line0, self);
    widths_.pop_back();
    // The outer ++self skips the line that ended the block, which is already known to lack this
    // column.
    line0 = self;
  }
  return writeLines(pos, line0, line1);
}

std::size_t TabWriter::writeLines(std::size_t pos, std::size_t line0, std::size_t line1) {
  for (std::size_t i = line0; i < line1; ++i) {
    const auto& line = lines_[i];
    for (std::size_t j = 0; j < line.size(); ++j) {
      const Cell& c = line[j];
      formatted_.append(buf_, pos, c.size);
      pos += c.size;
      if (j < widths_.size()) writePadding(c.width, widths_[j]);
    }
    // The last buffered line is the open one: it has no line end yet.
    if (i + 1 < lines_.size()) formatted_ += '\n';
  }
  return pos;
}

void TabWriter::writePadding(std::size_t text_width, std::size_t cell_width) {
  if (pad_char_ == '\t') {
    if (tab_width_ == 0) return;
    // Rounds up to a tab stop: with tab width 8, a 5-wide column becomes 8, and 3 wide text leaves
    // n = 5, which is one tab.
    cell_width = (cell_width + tab_width_ - 1) / tab_width_ * tab_width_;
    std::size_t n = cell_width - text_width;
    formatted_.append((n + tab_width_ - 1) / tab_width_, '\t');
    return;
  }
  formatted_.append(cell_width - text_width, pad_char_);
}

}  // namespace tv
